#include "tasks/cron_task.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <optional>
#include <utility>

#include "engine/topic_engine.h"
#include "logging.h"
#include "runtime/blocking.h"
#include "runtime/interval_timer.h"
#include "tasks/cron_queue.h"
#include "tasks/url_fetch.h"
#include "text/debug_quote.h"
#include "text/utf8.h"

namespace tallowbrine::engine {
namespace {

constexpr const char* kTarget = "tallowbrine::engine";

// One entry's run up to its post: the new message's offset, or why it failed.
runtime::Task<Expected<std::uint64_t, std::string>> fetch_and_post(const CronCommand& entry, SharedState& state,
                                                                   const CronSteps& steps) {
  auto url = tasks::FetchUrl::parse(entry.url);
  if (!url) co_return unexpected("the URL does not parse: " + url.error());
  // The fetch blocks until the server has answered in full, however long that takes: it
  // runs on a thread of its own so that the workers keep serving meanwhile.
  auto fetch = [url = std::move(url).value()]() { return tasks::fetch(url); };
  auto answer = co_await runtime::run_blocking(std::move(fetch));
  if (!answer) co_return unexpected("the fetch failed: " + answer.error());
  if (!is_valid_utf8(answer->body)) co_return unexpected(std::string("the body is not valid UTF-8"));
  if (!steps.post) co_return unexpected(std::string("no topic engine to post to"));
  auto offset = co_await steps.post(entry.target_topic, std::move(answer->body), User::admin(), state);
  if (!offset) co_return unexpected("the post was refused: " + offset.error().debug());
  co_return offset.value();
}

}  // namespace

CronSteps default_cron_steps() {
  // The post of a body held as text (the fetched answer).
  runtime::Task<Expected<std::uint64_t, EngineError>> (*post)(std::string, std::string, User, SharedState) =
      post_message;
  return CronSteps{utc_now, post};
}

runtime::Task<void> run_due_crons(SharedState& state, const CronSteps& steps) {
  // Held for the whole tick, across every fetch and post, and released however it ends.
  auto queue = co_await state.cron_queue->lock();
  while (!queue->empty()) {
    if (!(queue->peek()->next_execution < steps.now())) break;
    CronCommand entry = std::move(queue->pop()).value();
    TB_INFO(kTarget, "Executing cron: {}", entry.debug());

    const auto offset = co_await fetch_and_post(entry, state, steps);
    if (!offset) TB_ERROR(kTarget, "Cron {} failed: {}", debug_quote_text(entry.name), offset.error());

    // Always after the reading, so the entry is not due again until the clock has moved on:
    // a failing entry cannot keep the tick spinning.
    const auto next = entry.expression.after(steps.now());
    if (!next) {
      TB_ERROR(kTarget, "Cron {} has no next execution and is dropped", debug_quote_text(entry.name));
      continue;
    }
    entry.next_execution = *next;
    if (offset) {
      TB_INFO(kTarget, "Next execution: {}, with sequence: {}", date_time_debug(*next), offset.value());
    } else {
      TB_INFO(kTarget, "Next execution: {}", date_time_debug(*next));
    }
    queue->push(std::move(entry));
  }
}

runtime::Task<void> run_due_crons(SharedState& state) {
  const CronSteps steps = default_cron_steps();
  co_await run_due_crons(state, steps);
}

}  // namespace tallowbrine::engine

namespace tallowbrine::tasks::cron_task {

runtime::Task<void> run(SharedState state) {
  runtime::IntervalTimer<> timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
  for (;;) {
    co_await timer.tick();
    co_await engine::run_due_crons(state);
  }
}

}  // namespace tallowbrine::tasks::cron_task
