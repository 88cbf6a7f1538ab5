#pragma once
// Cancellation without messages: a StopHandle is made once; the StopContexts derived from
// it complete when the handle is released (destroyed or `stop` called). Nothing else
// signals a stop and there is no deadline.
#include <boost/asio/async_result.hpp>

#include <memory>

#include "runtime/event.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

class StopContext {
 public:
  bool is_stopped() const { return event_->is_set(); }

  // Completes (error_code) when the handle is released; a cancelled wait completes with
  // operation_aborted.
  template <typename Token>
  auto async_wait(Token&& token) const {
    return event_->async_wait(std::forward<Token>(token));
  }
  // Returns once the handle is released.
  Task<void> wait() const;

 private:
  friend class StopHandle;
  explicit StopContext(std::shared_ptr<detail::Event> event) : event_(std::move(event)) {}
  std::shared_ptr<detail::Event> event_;
};

class StopHandle {
 public:
  StopHandle() : event_(std::make_shared<detail::Event>()) {}
  ~StopHandle() { stop(); }
  StopHandle(StopHandle&& other) noexcept = default;
  StopHandle& operator=(StopHandle&& other) noexcept {
    if (this != &other) {
      stop();
      event_ = std::move(other.event_);
    }
    return *this;
  }
  StopHandle(const StopHandle&) = delete;
  StopHandle& operator=(const StopHandle&) = delete;

  StopContext context() const { return StopContext(event_); }
  // Releases the handle early: every context completes.
  void stop() {
    if (event_) event_->set();
  }

 private:
  std::shared_ptr<detail::Event> event_;
};

}  // namespace tallowbrine::runtime
