#include "platform/allocator.h"

#ifdef VORL_JEMALLOC
#include <jemalloc/jemalloc.h>

#define VORL_STR_(x) #x
#define VORL_STR(x) VORL_STR_(x)
#endif

namespace vorl {

void release_free_memory() noexcept {
#ifdef VORL_JEMALLOC
  // Every arena: the pages may have been freed on any thread's.
  mallctl("arena." VORL_STR(MALLCTL_ARENAS_ALL) ".purge", nullptr, nullptr, nullptr, 0);
#endif
}

}  // namespace vorl
