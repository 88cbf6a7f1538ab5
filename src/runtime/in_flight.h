#pragma once
// Counts the operations in progress (the requests of the servers), so that a shutdown can
// let them finish: `drain` completes once every operation that was in progress when it was
// called has ended. Operations that begin meanwhile are counted too, and the drain ends
// the first time the count is back to zero.
//
// `track` wraps a request handler so that each call is counted from its start until its
// response is produced; the driver writes the response on the same thread right after,
// without suspending first, so a runtime stopped after the drain has still sent it.
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "runtime/event.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

// Made with std::make_shared: a guard keeps its counter alive.
class InFlight : public std::enable_shared_from_this<InFlight> {
 public:
  // One operation in progress, until destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->leave();
    }

   private:
    friend class InFlight;
    explicit Guard(std::shared_ptr<InFlight> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<InFlight> owner_;
  };

  Guard enter() {
    std::lock_guard lock(mutex_);
    ++count_;
    return Guard(shared_from_this());
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Completes when the count is zero (at once when it already is). Can be cancelled.
  Task<void> drain() {
    std::shared_ptr<detail::Event> drained;
    {
      std::lock_guard lock(mutex_);
      if (count_ == 0) co_return;
      if (!drained_) drained_ = std::make_shared<detail::Event>();
      drained = drained_;
    }
    co_await drained->wait();
  }

  // `handler` with every call counted.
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
    std::shared_ptr<detail::Event> drained;
    {
      std::lock_guard lock(mutex_);
      if (--count_ == 0) drained = std::exchange(drained_, nullptr);
    }
    if (drained) drained->set();
  }

  mutable std::mutex mutex_;
  std::size_t count_ = 0;
  std::shared_ptr<detail::Event> drained_;  // made by the first drain that must wait
};

}  // namespace tallowbrine::runtime
