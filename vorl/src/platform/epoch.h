#pragma once
// Epoch-based deferred reclamation.
//
// A reader pins the epoch before it loads a pointer to a shared object and keeps the
// guard while it uses the object. A writer that unlinks an object (so that no new reader
// can reach it) hands its destruction to `defer`; the destruction runs once every thread
// that was pinned when it was deferred has unpinned, or at once when nothing is pinned.
//
//   {
//     epoch::Guard guard = epoch::pin();
//     Node* n = slot.load(std::memory_order_acquire);   // safe to use until guard ends
//     ...
//     if (slot.compare_exchange_strong(n, replacement)) epoch::defer_delete(n);
//   }
//
// Pins nest per thread (only the outermost one touches shared state). A guard must be
// released on the thread that took it and never lives across a coroutine suspension.
// No thread is added: collection piggybacks on pin, unpin and defer. Deferred actions
// run on whichever thread collects; they must not throw.
//
// ---------------------------------------------------------------------------------------
// Protocol
//
// Shared state:
//   G          the global epoch, a counter that only grows.
//   L[t]       per participating thread: 0 when not pinned, else (e << 1 | 1) where e is
//              the value of G that t read when it pinned.
//   bags       deferred actions gather in a thread's open bag (up to 64); a sealed bag is
//              tagged with the value of G read when it was sealed and queued, oldest
//              first, in the thread's own queue (freed by that thread, so frees stay on
//              its malloc arena) or, when the thread may not collect again (it exits, or
//              deferred while unpinned), in the global queue under a mutex.
//
// Pin (outermost):    e = G.load(acquire); L[t].exchange(e << 1 | 1, acq_rel)
// Unpin (outermost):  L[t].store(0, release)
// Defer:              append to t's open bag; when it fills, seal it:
//                     tag = G.fetch_add(0, acq_rel), queue it; collect at the next unpin.
// Advance:            e = G.load(acquire); for every participant s = L.fetch_add(0, acq_rel);
//                     give up if some s is pinned with an epoch other than e;
//                     else G.compare_exchange(e, e + 1, acq_rel).
// Collect:            seal the open bag, try to advance (twice when the first succeeds),
//                     then run every bag of the own and the global queue whose
//                     tag + 2 <= G.load(acquire).
//
// Invariant: a bag tagged t runs only after G went from t to t + 1 (advance A0) and from
// t + 1 to t + 2 (advance A1). A1 saw every participant unpinned or pinned at t + 1.
//   - A reader pinned at t + 1 read G after A0 wrote it, so it pinned after the bag was
//     sealed and cannot have loaded anything the bag's actions destroy.
//   - A reader that A1 saw unpinned either finished all its reads before A1 looked, or
//     pins later and then sees every unlink that happened before the bag was sealed.
//   - A reader pinned at t or earlier blocks A1 until it unpins (this is the "no thread
//     pinned at the time of deferral is still pinned" promise).
//
// Memory orders, and why each suffices (the model's happens-before, not x86's; no
// stand-alone fences, which ThreadSanitizer cannot see):
//   - Every modification of G is a read-modify-write (the seal's fetch_add(0) and the
//     advance's compare-exchange), so all of them form one release sequence. The seal is
//     a release RMW that reads the newest G; the advance A0 that moves G past the tag
//     comes later in G's modification order and its acquire reads from the seal's release
//     sequence, so the unlinks before the seal happen before A0, and before A1 and
//     everything A1 publishes. A plain load of G at sealing time would not give this.
//   - The pin's acquire load of G synchronises with the advance that wrote the value, so
//     a reader pinned at t + 1 sees the unlinks made before A0.
//   - The scan's fetch_add(0) on each L is an RMW, and the pin is an RMW on the same L:
//     the two are ordered in L's modification order, and whichever comes second reads
//     from the first's release sequence. If the scan comes first, the later pin acquires
//     everything the scanner knew (the unlinks). If the pin comes first, the scan sees the
//     reader pinned. A plain load in the scan against the reader's store would be the
//     store-buffering pattern, which acquire/release alone does not forbid.
//   - The unpin is a release store; the scan that reads it (or reads the RMWs that follow
//     it) acquires the reader's accesses, so they happen before the bag's actions run.
//   - The collector's acquire load of G reads A1's value or a later RMW of its release
//     sequence, so the actions run after everything A1 saw.
//   - "At once when nothing is pinned": an unpinned caller scans every L with the same RMW
//     (after its unlink); if none is pinned, every earlier reader's accesses happen before
//     the scan and every later pin acquires the unlink, so the action runs immediately.
//
//   - A bag that moves to the global queue is published by its mutex; its tag already
//     orders it against the advances.
//
// Participants are registered once per thread in a push-only lock-free list (records
// are reused by later threads and never freed); a thread that exits hands its bags to
// the global queue. `flush` (and process end) runs the global queue when a scan finds
// nothing pinned, so every action deferred by exited threads and by the caller is run by
// then; a running thread frees its own bags on its own collections.
// ---------------------------------------------------------------------------------------
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace vorl::epoch {

// Proof that this thread is pinned; move-only.
class [[nodiscard]] Guard {
 public:
  Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Guard& operator=(Guard&&) = delete;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

 private:
  friend Guard pin();
  Guard() = default;
  bool active_ = true;
};

// Pins this thread (nested pins are cheap and counted).
[[nodiscard]] Guard pin();

// Whether this thread holds a guard.
bool is_pinned() noexcept;

namespace detail {

// A type-erased deferred action: small trivially copyable callables live inline, others
// in a heap box.
struct Deferred {
  void (*run)(Deferred& self) noexcept;
  alignas(void*) unsigned char storage[2 * sizeof(void*)];
};

template <typename F>
Deferred make_deferred(F&& f) {
  using D = std::decay_t<F>;
  Deferred d{};  // all of it defined: the collection reads the first word of every action
  if constexpr (sizeof(D) <= sizeof(d.storage) && alignof(D) <= alignof(void*) && std::is_trivially_copyable_v<D>) {
    ::new (static_cast<void*>(d.storage)) D(std::forward<F>(f));
    d.run = [](Deferred& self) noexcept { (*std::launder(reinterpret_cast<D*>(self.storage)))(); };
  } else {
    D* boxed = new D(std::forward<F>(f));
    std::memcpy(d.storage, &boxed, sizeof(boxed));
    d.run = [](Deferred& self) noexcept {
      D* p;
      std::memcpy(&p, self.storage, sizeof(p));
      (*p)();
      delete p;
    };
  }
  return d;
}

void defer(Deferred d, bool soon);

}  // namespace detail

// Runs `action` once no thread that is pinned now is still pinned (at once when nothing
// is pinned). Whatever it destroys must already be unreachable for new readers.
template <typename F>
void defer(F&& action) {
  detail::defer(detail::make_deferred(std::forward<F>(action)), false);
}

// As defer, for an action that gives much back (a large page, a large file): its bag is
// sealed and handed to the shared queue at once, so that the next collection of any thread
// (the flusher collects every period) runs it once it is safe, rather than when this
// thread has deferred enough to fill its bag. Costs the shared queue's mutex.
template <typename F>
void defer_soon(F&& action) {
  detail::defer(detail::make_deferred(std::forward<F>(action)), true);
}

// Deletes `object` once no pinned reader can still see it.
template <typename T>
void defer_delete(T* object) {
  defer([object] { delete object; });
}

// Tries to advance the epoch and runs what has become safe. Pin, unpin and defer call
// this on their own every so often; explicit calls only speed reclamation up.
void collect();

// Hands this thread's pending actions over; then, when nothing is pinned anywhere, runs
// every action deferred so far by this thread, by threads that have exited and by
// unpinned deferrals (other running threads free their own on their collections). With
// something pinned it is a collect.
void flush();

}  // namespace vorl::epoch
