#pragma once
// The start-up body of the process: logging, the command line, the database, the shared
// state, the long-running tasks (relay listener, admin server, scheduled fetch); then it
// waits for the first task to end, or for a stop signal, and shuts down.
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.h"
#include "runtime/task.h"
#include "vorl/db.h"

namespace tallowbrine {

// Exit codes of a process that got past its start-up.
inline constexpr int kExitClean = 0;        // the task that ended returned
inline constexpr int kExitTaskFailed = 1;   // the task that ended failed (its report is on standard error)
// Every fatal start-up error: logging, binding, opening the database.
inline constexpr int kExitFatal = 101;

inline constexpr const char* kShutdownLine = "One of the tasks completed. Shutting down the application.\n";

// After a stop signal, how long the requests in progress get to finish before the database
// is flushed: short, so that the whole stop stays well inside the grace period that
// supervisors give before they kill (10 s for Docker and Kubernetes).
inline constexpr std::chrono::seconds kDrainTimeout{5};

// How the process is to end: with `code`, or, when `signal` is not 0, by that stop signal.
struct ProcessEnd {
  int code = kExitClean;
  int signal = 0;
};

// Runs on the calling (main) thread; spawns the tasks on `workers`. Yields how the process
// ends once the first long-running task has ended (the shutdown line written) or a stop
// signal has come (no line; both listeners stopped, and the requests in progress finished or
// kDrainTimeout passed). A fatal start-up error is thrown as a vorl::Fatal; the command line
// may end the process itself (help, version, usage, licence).
// On return every copy of the shared state that async_main made is released; the database
// closes once the detached tasks still holding copies are destroyed with the runtime.
// `database` receives a handle of the open database, so that the caller can flush it once
// the runtime has stopped: a detached task parked in one of the shared state's own locks
// keeps its copy alive, and with it the database, past the runtime's end.
runtime::Task<ProcessEnd> async_main(runtime::Executor workers, std::optional<vorl::Db>& database);

// Waits until the first of `tasks` (not empty) has ended, writes the shutdown line to
// standard error and yields the exit code for how that task ended. The others are not
// looked at.
runtime::Task<int> wait_for_first_task(const std::vector<runtime::JoinHandle>& tasks);

// The last steps of the process: stops the runtime, so that no task runs and nothing more is
// acknowledged; makes every write so far durable; then releases the runtime (and with it
// the tasks and their copies of the shared state) and `database`. A failed flush is
// reported on standard error.
void shut_down(std::unique_ptr<runtime::Runtime> runtime, std::optional<vorl::Db> database);

}  // namespace tallowbrine
