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

void run_bags(Bag* bag) noexcept {
  while (bag != nullptr) {
    for (std::size_t i = 0; i < bag->size; ++i) bag->items[i].run(bag->items[i]);
    Bag* next = bag->next;
    delete bag;
    bag = next;
  }
}

struct Participant {
  std::atomic<std::uint64_t> state{0};  // L: 0, or (epoch << 1 | kPinnedBit)
  std::atomic<bool> in_use{false};
  Participant* next = nullptr;  // set before publication, never changed

  // Used only by the owning thread.
  std::uint32_t depth = 0;
  std::uint32_t unpins_since_collect = 0;
  bool collecting = false;
  Bag* bag = nullptr;  // the open bag, or null
};

struct Global {
  alignas(64) std::atomic<std::uint64_t> epoch{0};
  alignas(64) std::atomic<Participant*> participants{nullptr};
  std::mutex sealed_mu;
  Bag* sealed_head = nullptr;  // oldest first, tags non-decreasing; guarded by sealed_mu
  Bag* sealed_tail = nullptr;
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

void seal(Participant& p) {
  Bag* bag = std::exchange(p.bag, nullptr);
  if (bag == nullptr) return;
  if (bag->size == 0) {
    delete bag;
    return;
  }
  std::lock_guard lock(g.sealed_mu);
  // Tagged under the mutex so that tags stay in list order.
  bag->epoch = epoch_rmw();
  if (g.sealed_tail == nullptr) {
    g.sealed_head = bag;
  } else {
    g.sealed_tail->next = bag;
  }
  g.sealed_tail = bag;
}

// Detaches the bags that are safe at epoch `now` (all of them when `now` is null).
Bag* take_ready(const std::uint64_t* now) {
  std::lock_guard lock(g.sealed_mu);
  Bag* head = g.sealed_head;
  Bag* last = nullptr;
  for (Bag* b = head; b != nullptr && (now == nullptr || b->epoch + 2 <= *now); b = b->next) last = b;
  if (last == nullptr) return nullptr;
  g.sealed_head = last->next;
  if (g.sealed_head == nullptr) g.sealed_tail = nullptr;
  last->next = nullptr;
  return head;
}

// Puts bags taken by take_ready back in front: they are older than anything sealed since.
void put_back(Bag* bags) {
  if (bags == nullptr) return;
  Bag* last = bags;
  while (last->next != nullptr) last = last->next;
  std::lock_guard lock(g.sealed_mu);
  last->next = g.sealed_head;
  g.sealed_head = bags;
  if (g.sealed_tail == nullptr) g.sealed_tail = last;
}

void collect(Participant& p) {
  // A deferred action that pins or defers must not start a collection inside this one.
  if (p.collecting) return;
  p.collecting = true;
  seal(p);
  try_advance();
  std::uint64_t now = g.epoch.load(std::memory_order_acquire);
  run_bags(take_ready(&now));
  p.collecting = false;
}

// Flush without sealing the caller's bag first (the caller did, or has none).
void flush_sealed(Participant* p) {
  if (p == nullptr || p->depth == 0) {
    // Take first, then scan: the unlinks behind every taken bag happen before the scan.
    Bag* all = take_ready(nullptr);
    if (nothing_pinned()) {
      run_bags(all);
      return;
    }
    put_back(all);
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
    seal(*p);
    collect(*p);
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
  ~ProcessEnd() { flush_sealed(tls_participant); }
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
  if (++p.unpins_since_collect >= kUnpinsPerCollect) {
    p.unpins_since_collect = 0;
    collect(p);
  }
}

bool is_pinned() noexcept {
  Participant* p = tls_participant;
  return p != nullptr && p->depth > 0;
}

void detail::defer(Deferred d) {
  Participant& p = self();
  if (p.depth == 0 && nothing_pinned()) {
    d.run(d);
    return;
  }
  if (p.bag == nullptr) p.bag = new Bag;
  p.bag->items[p.bag->size++] = d;
  if (p.bag->size == kBagCapacity) {
    seal(p);
    collect(p);
  } else if (p.depth == 0) {
    // An unpinned thread may never pin again: hand the action over now.
    seal(p);
  }
}

void collect() { collect(self()); }

void flush() {
  Participant& p = self();
  seal(p);
  flush_sealed(&p);
}

}  // namespace vorl::epoch
