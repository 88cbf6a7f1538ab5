#pragma once
// ConcurrencyControl: the engine-wide shared/exclusive gate that every tree operation
// and every log flush holds in shared mode for its whole run.
//
// Shared entry is one atomic addition on an active-readers counter, exit one subtraction.
// The counter is striped: each thread counts on one of kStripes counters, each on a cache
// line of its own, so that readers on different cores do not pass one line between them
// on every operation. A stripe of kWriterBit or more tells a reader that a writer is
// active or waiting; such a reader undoes its increment and takes the read-write lock's
// shared side instead, which blocks while the writer holds it. A writer adds kWriterBit to
// every stripe and waits until no stripe counts a reader.
//
// Memory orders: all operations on one stripe are read-modify-writes on one location, so
// a reader's increment and the writer's kWriterBit addition on that stripe are totally
// ordered: either the reader sees the bit, or the writer sees the reader in that stripe's
// count and waits for its release (acq_rel on both sides publishes what each did before).
//
// Nothing in the engine takes the exclusive side; it is kept minimal.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <utility>

namespace vorl {

class ConcurrencyControl {
 public:
  static constexpr std::uint64_t kWriterBit = std::uint64_t{1} << 31;
  static constexpr std::size_t kStripes = 16;

  // Shared holder; release on destruction.
  class [[nodiscard]] ReadGuard {
   public:
    ReadGuard(ReadGuard&& other) noexcept
        : cc_(std::exchange(other.cc_, nullptr)), stripe_(other.stripe_), via_lock_(other.via_lock_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();

   private:
    friend class ConcurrencyControl;
    ReadGuard(ConcurrencyControl* cc, std::size_t stripe, bool via_lock)
        : cc_(cc), stripe_(stripe), via_lock_(via_lock) {}
    ConcurrencyControl* cc_;
    std::size_t stripe_;  // the counter it entered on
    bool via_lock_;       // entered through the lock's shared side, not the counter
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

  // The readers counted on the stripes, plus kWriterBit while a writer is active or waiting;
  // for tests and assertions.
  std::uint64_t active() const noexcept;

 private:
  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> count{0};
  };
  Stripe stripes_[kStripes];
  std::shared_mutex rw_;
};

// The process-wide record, built on the first call and never freed.
ConcurrencyControl& force_concurrency_control();

}  // namespace vorl
