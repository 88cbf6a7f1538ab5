#pragma once
// The pause instruction of a spin-wait loop: eases the core for its sibling thread and the
// memory system while the loop re-reads a word another thread is about to change.

namespace vorl {

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace vorl
