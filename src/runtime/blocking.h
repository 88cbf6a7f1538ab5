#pragma once
// Running a blocking call off the worker threads. `run_blocking(f)` calls `f` on a thread of
// its own and resumes the awaiting task on its executor with f's result, so a call that
// blocks (a network fetch with no timeout) never holds a worker thread.
//
// The thread is detached: it owns `f` and its result until it hands them over. Like a task
// parked in our other primitives, the awaiting task is owned by the call until it returns:
// keep the runtime alive until the call has returned (a process that exits simply ends it).
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "runtime/pending.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

// `f` is called once, on a new thread; an exception it throws is rethrown in the awaiting
// task, and so is a failure to start the thread. Pass a named function object moved in, not
// a lambda written inside the co_await: g++ 12 mis-destroys such temporaries' captures.
template <typename F>
  requires std::is_invocable_v<std::decay_t<F>&> && (!std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>)
Task<std::invoke_result_t<std::decay_t<F>&>> run_blocking(F&& f) {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Pending = detail::PendingHandler<std::exception_ptr, std::optional<R>>;
  std::optional<R> result = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                                 void(std::exception_ptr, std::optional<R>)>(
      [](auto handler, std::decay_t<F> call) {
        Pending pending(std::move(handler));
        // The thread takes the handler only once it exists; until then it stays here, so a
        // refused thread can still be reported.
        auto shared = std::make_shared<std::pair<Pending, std::decay_t<F>>>(std::move(pending), std::move(call));
        try {
          std::thread([shared]() mutable {
            std::optional<R> value;
            std::exception_ptr failure;
            try {
              value.emplace(shared->second());
            } catch (...) {
              failure = std::current_exception();
            }
            shared->first.post(failure, std::move(value));
          }).detach();
        } catch (...) {
          shared->first.post(std::current_exception(), std::nullopt);
        }
      },
      boost::asio::use_awaitable, std::forward<F>(f));
  co_return std::move(*result);
}

}  // namespace tallowbrine::runtime
