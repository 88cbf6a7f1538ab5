#pragma once
// The cron task: once a second, run the due entries of the cron queue. Each due entry's URL
// is fetched with a GET, the answer's body is posted to the entry's topic as the admin user,
// and the entry goes back into the queue with its next scheduled time.
//
// A failed step of an entry's run (a URL that does not parse, a failed fetch, a body that
// is not UTF-8, a refused post, a schedule with no time left) is logged at error level with
// the entry's name and never ends the task: the entry goes back with its next time after
// now, or is dropped with a log line when its schedule has none.
#include <cstdint>
#include <functional>
#include <string>

#include "auth/user.h"
#include "engine/engine_error.h"
#include "result/expected.h"
#include "runtime/runtime.h"
#include "shared_state.h"
#include "tasks/date_time.h"

namespace tallowbrine::engine {

// Stores `body` as the next message of `topic` for `user`; the new message's offset.
using PostMessageFn = std::function<runtime::Task<Expected<std::uint64_t, EngineError>>(
    std::string topic, std::string body, User user, SharedState state)>;

// What one tick's work needs from outside the queue.
struct CronSteps {
  // The calendar clock; read anew for every due test and every reschedule.
  std::function<UtcDateTime()> now = utc_now;
  // The topic engine's post.
  PostMessageFn post;
};

// The steps of the running relay: the calendar clock and the topic engine's post.
CronSteps default_cron_steps();

// One tick's work: holds the queue's lock throughout and runs every entry whose time is
// strictly before the clock's reading, earliest first, one fetch at a time, until none is
// due. The fetch runs on a thread of its own, so the runtime's workers keep serving.
runtime::Task<void> run_due_crons(SharedState& state, const CronSteps& steps);
runtime::Task<void> run_due_crons(SharedState& state);

}  // namespace tallowbrine::engine

namespace tallowbrine::tasks::cron_task {

// The body of the task: ticks on the grid start + k seconds (the first at once; missed
// ticks follow at once) and runs `run_due_crons` on each. Never returns on its own.
runtime::Task<void> run(SharedState state);

}  // namespace tallowbrine::tasks::cron_task
