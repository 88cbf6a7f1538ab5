/*
 * Ties each coroutine started on an executor to a small state shared by its completion handler and
 * its join handles. When the coroutine ends, the handler turns an escaped exception or a returned
 * error into a report, prints it, stores the outcome and sets the `done` event. A join waits for
 * that event and then reads the outcome, while join_first hangs a callback on several such events
 * and takes the first to arrive.
 */
#include "runtime/task.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <mutex>
#include <optional>

#include "vorl/fatal.h"

namespace tallowbrine::runtime {

std::string describe_task_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const vorl::Fatal& fatal) {
    return fatal.text();
  } catch (const std::exception& e) {
    return fmt::format("A task panicked: {}", e.what());
  } catch (...) {
    return "A task panicked: unknown exception";
  }
}

namespace {

// Leaves the report of a failed task on standard error; then the handle completes.
template <typename State>
void finish(State& state, const std::optional<std::string>& report) {
  if (report) {
    // Text and newline go out in one fwrite: stdio locks the stream per call, so tasks failing
    // together do not split each other's lines.
    std::string line = *report + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    state.outcome.store(TaskOutcome::Failed, std::memory_order_relaxed);
  }
  // Last, because a join reads the outcome once this wakes it; set earlier, a failed task could
  // still read as Returned, the initial value.
  state.done->set();
}

}  // namespace

JoinHandle spawn(const Executor& executor, Task<void> task) {
  JoinHandle handle;
  handle.state_ = std::make_shared<JoinHandle::State>();
  // The handler holds its own reference to the state, so a failure is still reported after the
  // handle is dropped.
  boost::asio::co_spawn(executor, std::move(task), [state = handle.state_](std::exception_ptr failure) {
    finish(*state, failure ? std::optional(describe_task_failure(failure)) : std::nullopt);
  });
  return handle;
}

JoinHandle spawn(const Executor& executor, FallibleTask task) {
  JoinHandle handle;
  handle.state_ = std::make_shared<JoinHandle::State>();
  boost::asio::co_spawn(executor, std::move(task),
                        [state = handle.state_](std::exception_ptr failure, Expected<void, std::string> ended) {
                          if (failure) {
                            finish(*state, describe_task_failure(failure));
                          } else {
                            finish(*state, ended.ok() ? std::nullopt : std::optional(ended.error()));
                          }
                        });
  return handle;
}

namespace {

// Takes the state by value: the frame holds its own reference from the call on, so the
// handle may go before the join is awaited.
template <typename State>
Task<TaskOutcome> join_state(std::shared_ptr<State> state) {
  co_await state->done->wait();
  co_return state->outcome.load(std::memory_order_relaxed);
}

}  // namespace

Task<TaskOutcome> JoinHandle::join() const {
  if (!state_) vorl::fatal("join on an empty JoinHandle");
  return join_state(state_);
}

Task<std::size_t> join_first(std::vector<JoinHandle> handles) {
  if (handles.empty()) vorl::fatal("join_first of no handles");
  struct Race {
    std::mutex mutex;
    std::optional<std::size_t> winner;
    std::shared_ptr<detail::Event> first = std::make_shared<detail::Event>();
  };
  auto race = std::make_shared<Race>();
  std::vector<std::shared_ptr<JoinHandle::State>> states;
  std::vector<std::optional<std::uint64_t>> ids;
  for (std::size_t i = 0; i < handles.size(); ++i) {
    states.push_back(handles[i].state_);
    ids.push_back(states[i]->done->on_set([race, i] {
      {
        std::lock_guard lock(race->mutex);
        if (!race->winner) race->winner = i;
      }
      race->first->set();
    }));
    // Handles are visited in index order: with 0 still running and 1 and 2 finished, 1 records
    // itself, 2 finds a winner present, and the result is 1.
    if (!ids[i]) {  // already finished
      std::lock_guard lock(race->mutex);
      if (!race->winner) race->winner = i;
      race->first->set();
    }
  }
  co_await race->first->wait();
  for (std::size_t i = 0; i < states.size(); ++i) {
    // Left in place, a loser's callback would keep the race alive until that task ends.
    if (ids[i]) states[i]->done->remove_callback(*ids[i]);
  }
  // Another task's callback may be looking at `winner` on a different thread.
  std::lock_guard lock(race->mutex);
  co_return *race->winner;
}

}  // namespace tallowbrine::runtime
