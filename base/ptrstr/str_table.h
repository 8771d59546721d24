// The interned texts' table, shared by str_define.cpp and the hook that
// lets the tests read a text's count (base/testing); nothing outside the
// base library sees it.
#ifndef KX_STR_TABLE_H
#define KX_STR_TABLE_H

#include "kx_str.h"

namespace kxstr {

extern STR_entry *STR_table[STR_TABLE_SIZE];
/// Set once the table has been cleared on its first use.
extern unsigned char initd;

/// The bucket of the table that holds text's entry.
STR_entry **bucket_of(const char *text);
/// Address of the link in the chain from head that points at the entry
/// holding text (head itself or the next of the entry before it); its target
/// is null when none.
STR_entry **find_link(STR_entry **head, const char *text);

}  // namespace kxstr

#endif
