#pragma once
// A small pool of threads for CPU-heavy calls (password hashing) that would otherwise hold
// a worker thread for tens of milliseconds each: `run_compute(f)` runs `f` on the pool and
// resumes the awaiting task on its own executor with f's result. At most kComputeThreads
// calls run at once; the others queue in arrival order. So a burst of such calls costs the
// workers nothing, and the requests they serve keep their latency.
//
// The pool belongs to the execution context of the awaiting task (the runtime's io_context):
// it starts with the first call and is stopped and joined when that context is destroyed,
// before the context's queued handlers are, so a call that finishes late still posts to a
// live context. A call still queued then is dropped with its awaiting task.
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/pending.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

// A quarter of the logical processors, at least one: a burst of hashes leaves the other
// three quarters to the workers.
inline std::size_t compute_threads() { return std::max<std::size_t>(1, std::thread::hardware_concurrency() / 4); }

class ComputePool final : public boost::asio::execution_context::service {
 public:
  using key_type = ComputePool;
  static inline boost::asio::execution_context::id id;

  explicit ComputePool(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context), pool_(compute_threads()) {}

  template <typename F>
  void post(F&& f) {
    boost::asio::post(pool_, std::forward<F>(f));
  }

 private:
  void shutdown() override {
    pool_.stop();
    pool_.join();
  }

  boost::asio::thread_pool pool_;
};

// `f` is called once, on a pool thread; an exception it throws is rethrown in the awaiting
// task. Pass a named function object moved in (see run_blocking for the g++ 12 reason).
template <typename F>
  requires std::is_invocable_v<std::decay_t<F>&> && (!std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>)
Task<std::invoke_result_t<std::decay_t<F>&>> run_compute(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Pending = detail::PendingHandler<std::exception_ptr, std::optional<R>>;
  Executor executor = co_await boost::asio::this_coro::executor;
  ComputePool& pool =
      boost::asio::use_service<ComputePool>(boost::asio::query(executor, boost::asio::execution::context));
  std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                 void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, std::decay_t<F> call) {
        pool.post([pending = Pending(std::move(handler)), call = std::move(call)]() mutable {
          std::optional<R> value;
          std::exception_ptr failure;
          try {
            value.emplace(call());
          } catch (...) {
            failure = std::current_exception();
          }
          pending.post(failure, std::move(value));
        });
      },
      boost::asio::use_awaitable, std::forward<F>(f));
  co_return std::move(*result);
}

}  // namespace tallowbrine::runtime
