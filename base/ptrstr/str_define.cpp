// The process-wide table of interned texts: one shared, reference-counted
// heap copy per distinct text, in 1023 chained buckets. Unlocked by design;
// one thread at a time.
#include <cstdlib>

#include "kx_str.h"
#include "str_table.h"

namespace kxstr {

STR_entry *STR_table[STR_TABLE_SIZE];
// cleared once on first use, as the table's contract says; statics are
// zero already, so this only keeps the rule explicit
unsigned char initd = 0;

STR_entry **bucket_of(const char *text) {
    return &STR_table[STR_hash(text, STR_TABLE_SIZE)];
}

STR_entry **find_link(STR_entry **head, const char *text) {
    STR_entry **link = head;
    while (*link && STR_compare((*link)->string, text) != 0) link = &(*link)->next;
    return link;
}

}  // namespace kxstr

using kxstr::bucket_of;
using kxstr::find_link;
using kxstr::initd;
using kxstr::STR_table;

/// The table's shared copy of text; NULL for NULL or when the heap has no room.
extern "C" char *STR_define(const char *text) {
    if (!text) return nullptr;
    if (!initd) {
        for (STR_entry *&head : STR_table) head = nullptr;
        initd = 1;
    }
    STR_entry **head = bucket_of(text);
    if (STR_entry *found = *find_link(head, text)) {
        ++found->count;
        return found->string;
    }
    auto *entry = static_cast<STR_entry *>(std::malloc(sizeof(STR_entry)));
    if (!entry) return nullptr;
    entry->string = STR_save(text);
    if (!entry->string) {
        std::free(entry);
        return nullptr;
    }
    entry->count = 1;
    // new entries go in at the head of their bucket
    entry->next = *head;
    *head = entry;
    return entry->string;
}

/// Releases one definition of the text with the same bytes; always 0. A text
/// without an entry (never defined, or released as often) is left alone.
extern "C" int STR_undefine(const char *text) {
    if (!text || !initd) return 0;
    STR_entry **link = find_link(bucket_of(text), text);
    STR_entry *entry = *link;
    if (!entry) return 0;
    if (--entry->count > 0) return 0;
    *link = entry->next;
    std::free(entry->string);
    std::free(entry);
    return 0;
}

/// STR_undefine for each element up to the NULL one, then frees the array.
extern "C" int STR_undefine_array(char **array) {
    if (!array) return 0;
    for (char **p = array; *p; ++p) STR_undefine(*p);
    std::free(array);
    return 0;
}
