#pragma once
// A one-shot event: it starts unset, `set` fires it once, and every waiter, earlier or
// later, completes. The building block of join handles and of the stop context.
//
// A wait supports per-operation cancellation (so it can race another operation with the
// awaitable operators): a cancelled wait completes with operation_aborted. The cancel
// handler holds only a weak reference and stays in the slot until the slot is reused or
// destroyed (clearing it from the completing thread would race the emitting one).
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <list>
#include <memory>
#include <mutex>

#include "runtime/pending.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime::detail {

class Event : public std::enable_shared_from_this<Event> {
 public:
  using Handler = PendingHandler<boost::system::error_code>;

  // Fires the event; only the first call has an effect.
  void set() {
    std::list<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      if (set_) return;
      set_ = true;
      waiters.swap(waiters_);
    }
    for (auto& waiter : waiters) {
      if (waiter.handler) {
        waiter.handler.post(boost::system::error_code{});
      } else {
        waiter.callback();
      }
    }
  }

  // Registers `callback` to run, inline on the thread that fires the event, when it is
  // set; yields its id for `remove_callback`. When the event is already set nothing is
  // registered and the result is empty: the caller sees the event as set.
  std::optional<std::uint64_t> on_set(std::function<void()> callback) {
    std::lock_guard lock(mutex_);
    if (set_) return std::nullopt;
    std::uint64_t id = next_id_++;
    waiters_.push_back(Waiter{id, Handler(), std::move(callback)});
    return id;
  }

  void remove_callback(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        dropped = std::move(it->callback);
        waiters_.erase(it);
        return;
      }
    }
  }

  bool is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  // Completes (error_code) once the event is set: at once (posted) when it already is.
  template <typename Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [self = shared_from_this()](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(self->mutex_);
          if (self->set_) {
            lock.unlock();
            Handler(std::move(handler)).post(boost::system::error_code{});
            return;
          }
          std::uint64_t id = self->next_id_++;
          self->waiters_.push_back(Waiter{id, Handler(std::move(handler)), {}});
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<Event>(self), id](boost::asio::cancellation_type) {
              if (auto event = weak.lock()) event->cancel(id);
            });
          }
        },
        token);
  }

  // The caller keeps the event alive until the wait has completed.
  Task<void> wait() { co_await async_wait(boost::asio::use_awaitable); }

 private:
  struct Waiter {
    std::uint64_t id;
    Handler handler;                  // an asynchronous wait, or else
    std::function<void()> callback;   // an inline callback
  };

  void cancel(std::uint64_t id) {
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id && it->handler) {
          handler = std::move(it->handler);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (handler) handler.post(boost::asio::error::operation_aborted);
  }

  mutable std::mutex mutex_;
  bool set_ = false;
  std::uint64_t next_id_ = 0;
  std::list<Waiter> waiters_;
};

}  // namespace tallowbrine::runtime::detail
