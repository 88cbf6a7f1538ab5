#pragma once
// The process's one asynchronous runtime: a Boost.Asio io_context run by a pool of worker
// threads. Every task of the relay runs on the workers; the start-up body runs on the
// thread that calls `block_on` (the main thread), on an io_context of its own.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "result/expected.h"
#include "vorl/fatal.h"

namespace tallowbrine::runtime {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Task = boost::asio::awaitable<T, Executor>;

// The environment variable that overrides the number of worker threads.
inline constexpr std::string_view kWorkerThreadsVariable = "TALLOWBRINE_WORKER_THREADS";
// Linux caps thread names at 15 bytes.
inline constexpr const char* kWorkerThreadName = "tb-runtime-wrk";

// The worker count, or the message that stops the process. `value` is the variable's raw
// bytes (nullopt when unset). Unset gives `processors` (at least 1). Set, it must be an
// optional '+' and decimal digits, fit in size_t and not be 0; anything else (empty, a sign
// '-', other characters, not UTF-8) gives the message.
Expected<std::size_t, std::string> parse_worker_threads(std::optional<std::string_view> value, std::size_t processors);

// Reads the variable; on a bad value writes the message and a newline to standard error
// and ends the process with exit code 101.
std::size_t worker_threads_from_environment();

class Runtime {
 public:
  // Starts `worker_threads` (>= 1) workers. Throws boost::system::system_error when the
  // operating system refuses the I/O driver's resources.
  explicit Runtime(std::size_t worker_threads);
  // Shuts down: see `shutdown`.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Worker count from the environment, then the runtime; exits with code 101 on either
  // failure ("Failed building the Runtime: " and the system error).
  static std::unique_ptr<Runtime> from_environment();

  // The workers' executor: spawn tasks and create their I/O objects on it.
  Executor executor() noexcept { return io_.get_executor(); }
  std::size_t worker_threads() const noexcept { return threads_.size(); }

  // Runs `body` on the calling thread until it returns and hands back its value; an
  // exception (a vorl::Fatal included) leaving the body is rethrown here. Tasks the body
  // spawns on `executor()` keep running on the workers.
  template <typename T>
  T block_on(Task<T> body);

  // Stops the workers after their current step and joins them. Tasks still alive are
  // destroyed without being resumed when the runtime is destroyed. Idempotent.
  // A task parked in one of our primitives (lock, stop, join) is owned by that primitive,
  // not by the io_context: release such a primitive before the runtime is destroyed, or
  // fire it between `shutdown` and the destruction (the wake-up is then dropped unrun).
  void shutdown() noexcept;

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

template <typename T>
T Runtime::block_on(Task<T> body) {
  boost::asio::io_context main_io(1);
  std::exception_ptr failure;
  bool finished = false;
  using Slot = std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>>;
  Slot out;
  auto wrapper = [](Task<T> inner, Slot& slot) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
    } else {
      slot.emplace(co_await std::move(inner));
    }
  };
  boost::asio::co_spawn(main_io, wrapper(std::move(body), out),
                        [&failure, &finished](std::exception_ptr e) {
                          failure = e;
                          finished = true;
                        });
  main_io.run();
  if (failure) std::rethrow_exception(failure);
  if (!finished) vorl::fatal("block_on: the body was abandoned before it returned");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace tallowbrine::runtime
