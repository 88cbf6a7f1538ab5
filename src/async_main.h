#pragma once
// The start-up body of the process: logging, the command line, the database, the shared
// state, the long-running tasks (relay listener, admin server, scheduled fetch); then it
// waits for the first task to end and shuts down.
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

// Runs on the calling (main) thread; spawns the tasks on `workers`. Yields the exit code
// once the first long-running task has ended. A fatal start-up error is thrown as a
// vorl::Fatal; the command line may end the process itself (help, version, usage, licence).
// On return every copy of the shared state that async_main made is released; the database
// closes once the detached tasks still holding copies are destroyed with the runtime.
// `database` receives a handle of the open database, so that the caller can flush it once
// the runtime has stopped: a detached task parked in one of the shared state's own locks
// keeps its copy alive, and with it the database, past the runtime's end.
runtime::Task<int> async_main(runtime::Executor workers, std::optional<vorl::Db>& database);

// Waits until the first of `tasks` (not empty) has ended, writes the shutdown line to
// standard error and yields the exit code for how that task ended. The others are not
// looked at.
runtime::Task<int> wait_for_first_task(const std::vector<runtime::JoinHandle>& tasks);

}  // namespace tallowbrine
