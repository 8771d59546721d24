/* Literals used as they stand (never looked up in the catalog), and the
 * catalogued literals with their set-901 numbers. The texts themselves are
 * generated from the message table. */
#ifndef TAV_LITRLS_HARD_H
#define TAV_LITRLS_HARD_H

#include "GENSRC/tav_literals.h"

#endif
