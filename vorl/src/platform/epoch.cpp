#include "platform/epoch.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vorl::epoch {

namespace {

// Deferred actions per bag: sealing costs a mutex and an RMW on the global epoch, so it
// is paid once per this many actions.
constexpr std::size_t kBagCapacity = 64;
// Outermost unpins between two collections of one thread: bounds how long garbage waits
// for a busy thread without making every unpin scan the participants.
constexpr std::uint32_t kUnpinsPerCollect = 64;

constexpr std::uint64_t kPinnedBit = 1;

struct Bag {
  std::array<detail::Deferred, kBagCapacity> items;
  std::size_t size = 0;
  std::uint64_t epoch = 0;  // G when sealed
  Bag* next = nullptr;
};

// How far ahead of the action it runs the collection asks for the memory of another.
constexpr std::size_t kRunAhead = 4;

void run_bags(Bag* bag) noexcept {
  while (bag != nullptr) {
    for (std::size_t i = 0; i < bag->size; ++i) {
      // Most actions free what their first word points to (a page record, a block), long
      // out of every cache: asking for it a few actions early lets those misses overlap.
      // A first word that is no address only costs a prefetch, which never faults.
      if (i + kRunAhead < bag->size) {
        const void* first;
        std::memcpy(&first, bag->items[i + kRunAhead].storage, sizeof first);
        __builtin_prefetch(first);
      }
      bag->items[i].run(bag->items[i]);
    }
    Bag* next = bag->next;
    delete bag;
    bag = next;
  }
}

// Sealed bags, oldest first. Not synchronised: a thread's own queue is used by that
// thread only, the global one under its mutex.
struct BagQueue {
  Bag* head = nullptr;
  Bag* tail = nullptr;

  void push(Bag* bag) noexcept {
    if (tail == nullptr) {
      head = bag;
    } else {
      tail->next = bag;
    }
    tail = bag;
  }

  // Appends every bag of `other`, leaving it empty.
  void splice(BagQueue& other) noexcept {
    if (other.head == nullptr) return;
    if (tail == nullptr) {
      head = other.head;
    } else {
      tail->next = other.head;
    }
    tail = other.tail;
    other.head = other.tail = nullptr;
  }

  // Detaches the leading bags that are safe at epoch `now` (every bag when `now` is
  // null). Stopping at the first unsafe one only delays a later, older bag.
  Bag* take_ready(const std::uint64_t* now) noexcept {
    Bag* last = nullptr;
    for (Bag* b = head; b != nullptr && (now == nullptr || b->epoch + 2 <= *now); b = b->next) last = b;
    if (last == nullptr) return nullptr;
    Bag* taken = head;
    head = last->next;
    if (head == nullptr) tail = nullptr;
    last->next = nullptr;
    return taken;
  }

  // Puts bags taken by take_ready back in front: they are older than anything since.
  void put_back(Bag* bags) noexcept {
    if (bags == nullptr) return;
    Bag* last = bags;
    while (last->next != nullptr) last = last->next;
    last->next = head;
    head = bags;
    if (tail == nullptr) tail = last;
  }
};

struct Participant {
  std::atomic<std::uint64_t> state{0};  // L: 0, or (epoch << 1 | kPinnedBit)
  std::atomic<bool> in_use{false};
  Participant* next = nullptr;  // set before publication, never changed

  // Used only by the owning thread.
  std::uint32_t depth = 0;
  std::uint32_t unpins_since_collect = 0;
  bool collecting = false;
  bool collect_pending = false;  // a bag was sealed while pinned: collect at the unpin
  Bag* bag = nullptr;            // the open bag, or null
  BagQueue sealed;               // this thread's sealed bags: freed by this thread, which
                                 // keeps frees on the allocating thread's malloc arena
};

struct Global {
  alignas(64) std::atomic<std::uint64_t> epoch{0};
  alignas(64) std::atomic<Participant*> participants{nullptr};
  // Bags handed over by exiting threads and by deferrals made unpinned.
  std::mutex sealed_mu;
  BagQueue sealed;  // guarded by sealed_mu
  std::atomic<bool> maybe_sealed{false};  // hint: sealed may be non-empty
};

// Trivially destructible, so that it stays usable while other static objects are
// destroyed at process end.
constinit Global g;

constinit thread_local Participant* tls_participant = nullptr;

// Reads G with an RMW so that the advance past the returned value acquires everything
// this thread did before (see the header).
std::uint64_t epoch_rmw() { return g.epoch.fetch_add(0, std::memory_order_acq_rel); }

std::uint64_t scan_state(Participant& p) { return p.state.fetch_add(0, std::memory_order_acq_rel); }

bool nothing_pinned() {
  for (Participant* p = g.participants.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    if ((scan_state(*p) & kPinnedBit) != 0) return false;
  }
  return true;
}

bool try_advance() {
  std::uint64_t e = g.epoch.load(std::memory_order_acquire);
  for (Participant* p = g.participants.load(std::memory_order_acquire); p != nullptr; p = p->next) {
    std::uint64_t s = scan_state(*p);
    if ((s & kPinnedBit) != 0 && (s >> 1) != e) return false;
  }
  return g.epoch.compare_exchange_strong(e, e + 1, std::memory_order_acq_rel, std::memory_order_acquire);
}

// Closes the open bag into the thread's own queue.
void seal(Participant& p) {
  Bag* bag = std::exchange(p.bag, nullptr);
  if (bag == nullptr) return;
  if (bag->size == 0) {
    delete bag;
    return;
  }
  bag->epoch = epoch_rmw();
  p.sealed.push(bag);
}

// Seals and moves all of the thread's garbage to the global queue, for threads that may
// not collect again.
void hand_over(Participant& p) {
  seal(p);
  if (p.sealed.head == nullptr) return;
  std::lock_guard lock(g.sealed_mu);
  g.sealed.splice(p.sealed);
  g.maybe_sealed.store(true, std::memory_order_relaxed);
}

Bag* take_global(const std::uint64_t* now) {
  // Only a hint; the mutex orders the bags' contents.
  if (!g.maybe_sealed.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard lock(g.sealed_mu);
  Bag* taken = g.sealed.take_ready(now);
  if (g.sealed.head == nullptr) g.maybe_sealed.store(false, std::memory_order_relaxed);
  return taken;
}

void collect(Participant& p) {
  // A deferred action that pins or defers must not start a collection inside this one.
  if (p.collecting) return;
  p.collecting = true;
  p.collect_pending = false;
  seal(p);
  // A bag becomes safe two advances after its seal; a second attempt right after a
  // success often passes too, since pinned threads re-pin at the new epoch quickly.
  if (try_advance()) try_advance();
  std::uint64_t now = g.epoch.load(std::memory_order_acquire);
  run_bags(p.sealed.take_ready(&now));
  run_bags(take_global(&now));
  p.collecting = false;
}

// Runs everything in the global queue when nothing is pinned, else collects.
void flush_global(Participant* p) {
  if (p == nullptr || p->depth == 0) {
    Bag* all;
    {
      std::lock_guard lock(g.sealed_mu);
      all = g.sealed.take_ready(nullptr);
      g.maybe_sealed.store(false, std::memory_order_relaxed);
    }
    // Taken first, then scanned: the unlinks behind every taken bag happen before the scan.
    if (nothing_pinned()) {
      run_bags(all);
      return;
    }
    std::lock_guard lock(g.sealed_mu);
    g.sealed.put_back(all);
    if (g.sealed.head != nullptr) g.maybe_sealed.store(true, std::memory_order_relaxed);
  }
  if (p != nullptr) collect(*p);
}

struct ThreadExit {
  bool armed = false;
  ~ThreadExit() {
    Participant* p = tls_participant;
    if (p == nullptr) return;
    // A guard leaked by this thread must not block everyone else for ever.
    p->depth = 0;
    p->state.store(0, std::memory_order_release);
    collect(*p);
    hand_over(*p);
    tls_participant = nullptr;
    p->in_use.store(false, std::memory_order_release);
  }
};

thread_local ThreadExit thread_exit;

Participant& register_thread() {
  Participant* p = g.participants.load(std::memory_order_acquire);
  for (; p != nullptr; p = p->next) {
    bool expected = false;
    if (!p->in_use.load(std::memory_order_relaxed) &&
        p->in_use.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
      break;
    }
  }
  if (p == nullptr) {
    p = new Participant;
    p->in_use.store(true, std::memory_order_relaxed);
    Participant* head = g.participants.load(std::memory_order_relaxed);
    do {
      p->next = head;
    } while (!g.participants.compare_exchange_weak(head, p, std::memory_order_release, std::memory_order_relaxed));
  }
  p->depth = 0;
  p->unpins_since_collect = 0;
  p->collecting = false;
  p->collect_pending = false;
  tls_participant = p;
  thread_exit.armed = true;  // first use registers its destructor for this thread
  return *p;
}

Participant& self() {
  Participant* p = tls_participant;
  return p != nullptr ? *p : register_thread();
}

// At process end, after the main thread's exit hook: run what is left when nothing is
// pinned. Threads still running at that point keep their partial bags.
struct ProcessEnd {
  ~ProcessEnd() { flush_global(tls_participant); }
};
ProcessEnd process_end;

}  // namespace

Guard pin() {
  Participant& p = self();
  if (p.depth++ == 0) {
    std::uint64_t e = g.epoch.load(std::memory_order_acquire);
    p.state.exchange((e << 1) | kPinnedBit, std::memory_order_acq_rel);
  }
  return Guard();
}

Guard::~Guard() {
  Participant* self = tls_participant;
  if (!active_ || self == nullptr) return;  // null: released after this thread's exit hook
  Participant& p = *self;
  if (--p.depth != 0) return;
  p.state.store(0, std::memory_order_release);
  // Collect unpinned, so that the own record (stale after someone advanced) does not
  // block the advance.
  if (++p.unpins_since_collect >= kUnpinsPerCollect || p.collect_pending) {
    p.unpins_since_collect = 0;
    collect(p);
  }
}

bool is_pinned() noexcept {
  Participant* p = tls_participant;
  return p != nullptr && p->depth > 0;
}

void detail::defer(Deferred d, bool soon) {
  Participant& p = self();
  if (p.depth == 0 && nothing_pinned()) {
    d.run(d);
    return;
  }
  if (p.bag == nullptr) p.bag = new Bag;
  p.bag->items[p.bag->size++] = d;
  if (p.depth == 0 || soon) {
    // An unpinned thread may never pin again, and an action deferred soon must not wait
    // for this thread: hand it over now.
    hand_over(p);
  } else if (p.bag->size == kBagCapacity) {
    seal(p);
    p.collect_pending = true;
  }
}

void collect() { collect(self()); }

void flush() {
  Participant& p = self();
  hand_over(p);
  flush_global(&p);
}

}  // namespace vorl::epoch
