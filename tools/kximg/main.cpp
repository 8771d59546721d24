// Placeholder until the tool lands.
#include "kx_host.h"
int main() { return KX_init() >= 0 ? 0 : 1; }
