// The tests' view into the base utilities' tables (declared in
// host/testing/kx_test_hooks.h): linked only into kxtav_testing.
#include <cstring>

#include "dst_asan.h"
#include "dst_pool.h"
#include "kx_test_hooks.h"
#include "str_table.h"

extern "C" {

int STR_count_of(const char *text) {
    if (!text || !kxstr::initd) return 0;
    const STR_entry *entry = *kxstr::find_link(kxstr::bucket_of(text), text);
    return entry ? entry->count : 0;
}

int DST_ds_class(int n) {
    return dst::class_of(n);
}

const DST_arena *DST_ds_pool(void) {
    return &dst::memory_block;
}

int DST_ds_free_count(int size_class) {
    if (size_class < 0 || size_class >= DST_CLASS_COUNT) return -1;
    int n = 0;
    for (char *slot = dst::freelist[size_class]; slot; ++n) {
        // a free slot is poisoned but for the moment its link is read
        dst::unpoison(slot, sizeof(char *));
        char *next;
        std::memcpy(&next, slot, sizeof next);
        dst::poison(slot, sizeof(char *));
        slot = next;
    }
    return n;
}

}  // extern "C"
