#include "platform/allocator.h"

#ifdef VORL_JEMALLOC
#include <jemalloc/jemalloc.h>

#define VORL_STR_(x) #x
#define VORL_STR(x) VORL_STR_(x)

// jemalloc's settings for the process, read at its first allocation (MALLOC_CONF in the
// environment still goes over them). Slabs of one page for the classes of node blocks
// and page records (320 to 1,792 bytes; the classes around them have one-page slabs
// already or hold little): every change of a node frees its block and record and
// allocates them a size class up or down, so a fill or a delete over the whole tree
// drains some classes while others grow. A slab stays resident while any block in it
// lives, and a class being drained keeps a slab for each of its survivors: the fewer
// blocks a slab holds, the less such a class keeps. Smaller slabs for every class cost
// the allocator more work for no further gain.
extern "C" {
const char* malloc_conf = "slab_sizes:320-1792:1";
}
#endif

namespace vorl {

void release_free_memory() noexcept {
#ifdef VORL_JEMALLOC
  // Every arena: the pages may have been freed on any thread's.
  mallctl("arena." VORL_STR(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#endif
}

}  // namespace vorl
