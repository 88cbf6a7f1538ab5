#pragma once
// ConcurrencyControl: the engine-wide shared/exclusive gate that every tree operation
// and every log flush holds in shared mode for its whole run.
//
// Shared entry is one atomic addition on the active-readers counter, exit one
// subtraction. A counter of kWriterBit or more tells a reader that a writer is active or
// waiting; such a reader undoes its increment and takes the read-write lock's shared side
// instead, which blocks while the writer holds it.
//
// Memory orders: all counter operations are read-modify-writes on one location, so a
// reader's increment and a writer's kWriterBit addition are totally ordered: either the
// reader sees the bit, or the writer sees the reader in the count and waits for its
// release (acq_rel on both sides publishes what each did before).
//
// Nothing in the engine takes the exclusive side; it is kept minimal.
#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <utility>

namespace vorl {

class ConcurrencyControl {
 public:
  static constexpr std::uint64_t kWriterBit = std::uint64_t{1} << 31;

  // Shared holder; release on destruction.
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : cc_(std::exchange(other.cc_, nullptr)), via_lock_(other.via_lock_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();

   private:
    friend class ConcurrencyControl;
    ReadGuard(ConcurrencyControl* cc, bool via_lock) : cc_(cc), via_lock_(via_lock) {}
    ConcurrencyControl* cc_;
    bool via_lock_;  // entered through the lock's shared side, not the counter
  };

  // Exclusive holder; release on destruction.
  class [[nodiscard]] WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept : cc_(std::exchange(other.cc_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();

   private:
    friend class ConcurrencyControl;
    explicit WriteGuard(ConcurrencyControl* cc) : cc_(cc) {}
    ConcurrencyControl* cc_;
  };

  ReadGuard read();
  // Waits for the counter's readers to leave and blocks new ones until released.
  WriteGuard write();

  // The counter, for tests and assertions.
  std::uint64_t active() const noexcept { return active_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> active_{0};
  std::shared_mutex rw_;
};

// The process-wide record, built on the first call and never freed.
ConcurrencyControl& force_concurrency_control();

}  // namespace vorl
