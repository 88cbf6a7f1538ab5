#include "tasks/cron_task.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "tasks/cron_queue.h"

namespace tallowbrine::engine {

CronSteps default_cron_steps() {
  // The topic engine's post is wired in once it exists; until then nothing is due, since
  // nothing fills the queue.
  return CronSteps{};
}

runtime::Task<void> run_due_crons(SharedState& state, const CronSteps& steps) {
  (void)steps;
  auto guard = co_await state.cron_queue->lock();
  (void)guard;
}

runtime::Task<void> run_due_crons(SharedState& state) {
  const CronSteps steps = default_cron_steps();
  co_await run_due_crons(state, steps);
}

}  // namespace tallowbrine::engine

namespace tallowbrine::tasks::cron_task {

runtime::Task<void> run(SharedState state) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(boost::asio::use_awaitable);
    due += std::chrono::seconds(1);
    co_await engine::run_due_crons(state);
  }
}

}  // namespace tallowbrine::tasks::cron_task
