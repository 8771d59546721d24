// Caller-kept LIFO free lists of heap nodes linked through their first word.
// A list serves one node size: a listed node is handed out whatever size is
// asked for.
#include <cstdlib>
#include <cstring>

#include "kx_dst.h"
#include "kx_error.h"

/// The list's first node, taken off it; on an empty list a new heap block
/// of size bytes (never fewer than a pointer, so that it can go on a list).
/// NULL, reported through err__malloc, when the heap has none or the size
/// is negative; the list then stays as it was.
extern "C" void *DST_malloc(void **head, int size) {
    if (head && *head) {
        void *node = *head;
        std::memcpy(head, node, sizeof(void *));
        return node;
    }
    void *block = nullptr;
    if (size >= 0) {
        const size_t bytes = static_cast<size_t>(size);
        block = std::malloc(bytes < sizeof(void *) ? sizeof(void *) : bytes);
    }
    if (!block) ERR_report(err__malloc);
    return block;
}

/// Links node in front of head and returns the new head; a NULL node
/// leaves the list unchanged.
extern "C" void *DST_free(void *node, void *head) {
    if (!node) return head;
    std::memcpy(node, &head, sizeof(void *));
    return node;
}

/// Frees every node of the list; returns NULL, the empty list.
extern "C" void *DST_purge(void *head) {
    while (head) {
        void *next;
        std::memcpy(&next, head, sizeof(void *));
        std::free(head);
        head = next;
    }
    return nullptr;
}
