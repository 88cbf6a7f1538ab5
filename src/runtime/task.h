#pragma once
// Spawning tasks. A task is a coroutine run on an executor; its join handle completes
// when the task ends, whether it returned, threw, or raised a fatal error. A task that
// ends by an exception has it reported on standard error (a vorl::Fatal as its text) and
// the exception goes no further: the task ends, the process does not. A task that can fail
// by a value of its own (a FallibleTask) ends failed when it returns an error; the error's
// text is its report.
// Dropping a join handle detaches the task: it is neither cancelled nor awaited.
#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "result/expected.h"
#include "runtime/event.h"
#include "runtime/runtime.h"

namespace tallowbrine::runtime {

enum class TaskOutcome { Returned, Failed };

// A task that ends either normally or by a failure whose text says why.
using FallibleTask = Task<Expected<void, std::string>>;

class JoinHandle {
 public:
  JoinHandle() = default;

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const { return state_ && state_->done->is_set(); }

  // Waits for the task's end and yields how it ended. Several joins may wait at once.
  Task<TaskOutcome> join() const;

 private:
  friend JoinHandle spawn(const Executor& executor, Task<void> task);
  friend JoinHandle spawn(const Executor& executor, FallibleTask task);
  friend Task<std::size_t> join_first(std::vector<JoinHandle> handles);
  struct State {
    std::shared_ptr<detail::Event> done = std::make_shared<detail::Event>();
    std::atomic<TaskOutcome> outcome{TaskOutcome::Returned};  // stored before `done` is set
  };
  std::shared_ptr<State> state_;
};

// Starts `task` on `executor` (posted: it does not run inline).
JoinHandle spawn(const Executor& executor, Task<void> task);
JoinHandle spawn(const Executor& executor, FallibleTask task);

namespace detail {
// Keeps the function object (a lambda's captures) alive in the coroutine frame for as
// long as the coroutine it makes runs.
template <typename F>
Task<void> call_owned(F f) {
  co_await f();
}
}  // namespace detail

// Starts `f()` on `executor`. Prefer this form for capturing lambdas: a coroutine lambda
// called in place (`[x]() -> Task<void> {..}()`) reads its captures from a temporary that
// is gone by the time the task runs.
template <typename F>
  requires std::is_invocable_r_v<Task<void>, std::decay_t<F>&>
JoinHandle spawn(const Executor& executor, F&& f) {
  return spawn(executor, detail::call_owned(std::decay_t<F>(std::forward<F>(f))));
}

// The line a failed task leaves on standard error (without the newline): the text of a
// vorl::Fatal, or "A task panicked: " and the exception's description.
std::string describe_task_failure(const std::exception_ptr& failure);

// Waits until the first of `handles` has finished and yields its index (the lowest one
// when several had finished before the call). `handles` must not be empty; the callers keep
// their handles (these are copies).
Task<std::size_t> join_first(std::vector<JoinHandle> handles);

}  // namespace tallowbrine::runtime
