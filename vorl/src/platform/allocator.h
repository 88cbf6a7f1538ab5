#pragma once
// The process allocator, as far as the engine steers it.

namespace vorl {

// Hands the pages that the allocator keeps free back to the kernel at once, rather than
// as its decay would over the next seconds; for after a large release (a closed page
// cache), before work that allocates anew, so that the two are never resident together.
// Nothing happens under an allocator that keeps no such pages for us to return.
void release_free_memory() noexcept;

}  // namespace vorl
