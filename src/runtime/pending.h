#pragma once
// A type-erased, move-only completion handler that is parked in a wait list and later
// completed by posting it to its own associated executor. Parking keeps outstanding work
// on that executor, so an io_context does not run dry while one of its coroutines waits
// on one of our primitives. Destroying an unposted one destroys the handler (and with it
// a suspended coroutine) without running it.
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <tuple>
#include <utility>

namespace tallowbrine::runtime::detail {

template <typename... Args>
class PendingHandler {
 public:
  PendingHandler() = default;

  template <typename Handler>
  explicit PendingHandler(Handler&& handler)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(handler))) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Queues the handler on its executor with `args`; the handler runs there, never inline.
  void post(Args... args) {
    auto impl = std::move(impl_);
    impl->post(std::move(impl), std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(std::unique_ptr<Base> self, Args... args) = 0;
  };

  template <typename Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)), work(boost::asio::make_work_guard(handler)) {}
    explicit Impl(const Handler& h) : handler(h), work(boost::asio::make_work_guard(handler)) {}

    void post(std::unique_ptr<Base> self, Args... args) override {
      auto executor = work.get_executor();
      // The handler leaves the impl before the impl dies; the work guard stays until the
      // posted function object holds the work itself.
      boost::asio::post(executor, [h = std::move(handler), tuple = std::make_tuple(std::move(args)...)]() mutable {
        std::apply([&h](auto&&... a) { std::move(h)(std::move(a)...); }, std::move(tuple));
      });
      self.reset();
    }

    Handler handler;
    decltype(boost::asio::make_work_guard(std::declval<Handler&>())) work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace tallowbrine::runtime::detail
