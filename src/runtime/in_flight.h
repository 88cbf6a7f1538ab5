#pragma once
// Counts the operations in progress (the requests of the servers), so that a shutdown can
// let them finish: `drain` completes once every operation that was in progress when it was
// called has ended. Operations that begin meanwhile are counted too, and the drain ends
// the first time the count is back to zero.
//
// `track` wraps a request handler so that each call is counted from its start until its
// response is produced; the driver writes the response on the same thread right after,
// without suspending first, so a runtime stopped after the drain has still sent it.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/event.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

// Made with std::make_shared: the functions `track` returns keep it alive.
//
// The count is an atomic, so that a request among others costs two atomic steps and no
// lock. Only the step to zero and a drain's look at the count take the mutex: the leave
// that may be the last one decrements under it, so a drain reads the count either before
// that step (and its event is there to be set by it) or after (and reads zero, or the
// operations begun since). An enter needs no lock: it lands before or after that step.
class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // One operation in progress, until destroyed. The counter must outlive it.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->leave();
    }

   private:
    friend class InFlight;
    explicit Guard(InFlight* owner) : owner_(owner) {}
    InFlight* owner_;
  };

  Guard enter() {
    count_.fetch_add(1);
    return Guard(this);
  }
  std::size_t count() const { return count_.load(); }

  // Completes when the count is zero (at once when it already is). Can be cancelled.
  Task<void> drain() {
    std::shared_ptr<detail::Event> drained;
    {
      std::lock_guard lock(mutex_);
      if (count_.load() == 0) co_return;
      if (!drained_) drained_ = std::make_shared<detail::Event>();
      drained = drained_;
    }
    co_await drained->wait();
  }

  // `handler` with every call counted. A call is awaited while the returned function is
  // kept (as the drivers do): it reaches the handler and this counter through it.
  template <typename R, typename A>
  std::function<Task<R>(A)> track(std::function<Task<R>(A)> handler) {
    return [self = shared_from_this(), handler = std::move(handler)](A argument) {
      return counted<R, A>(self->enter(), handler, std::move(argument));
    };
  }

 private:
  template <typename R, typename A>
  // `handler` by reference: it lives in the function object `track` returned, which its
  // caller keeps while it awaits the call; a copy would cost an allocation per request.
  static Task<R> counted([[maybe_unused]] Guard guard, const std::function<Task<R>(A)>& handler, A argument) {
    auto call = handler(std::move(argument));
    co_return co_await std::move(call);
  }

  void leave() {
    // Not the last one: a step that cannot reach zero.
    for (std::size_t seen = count_.load(); seen > 1;) {
      if (count_.compare_exchange_weak(seen, seen - 1)) return;
    }
    std::shared_ptr<detail::Event> drained;
    {
      std::lock_guard lock(mutex_);
      if (count_.fetch_sub(1) == 1) drained = std::exchange(drained_, nullptr);
    }
    if (drained) drained->set();
  }

  std::mutex mutex_;  // guards drained_ and every step of the count to zero
  std::atomic<std::size_t> count_{0};
  std::shared_ptr<detail::Event> drained_;  // made by the first drain that must wait
};

}  // namespace tallowbrine::runtime
