#include "async_main.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "auth/auth_service.h"
#include "cli.h"
#include "logging.h"
#include "proto_helper.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "shared_state.h"
#include "tasks/admin_api_task.h"
#include "tasks/cron_queue.h"
#include "tasks/cron_task.h"
#include "tasks/protocol_task.h"
#include "vorl/config.h"
#include "vorl/db.h"
#include "vorl/fatal.h"

namespace tallowbrine {

namespace {

proto_helper::Listener bind_or_die(const runtime::Executor& workers, std::string text) {
  auto bound = proto_helper::bind_listener(workers, std::move(text));
  if (!bound) vorl::fatal(bound.error().display());
  return std::move(bound).value();
}

vorl::Db open_database(const std::filesystem::path& file) {
  // The engine's defaults are the relay's settings; only the path is ours.
  vorl::Config config;
  config->path = file;
  auto opened = vorl::config_open(config);
  if (!opened.ok()) vorl::fatal("Failed to open database: " + opened.error().debug());
  return std::move(opened).value();
}

}  // namespace

runtime::Task<int> async_main(runtime::Executor workers, std::optional<vorl::Db>& database) {
  logging::init_logging();
  TB_INFO("tallowbrine", "Info works");
  TB_TRACE("tallowbrine", "Trace works");

  cli::CommandLine command_line = cli::parse_command_line();

  // The secrets are read now, so that a missing one is reported once, at start.
  process_auth_settings();

  auto stop = std::make_unique<runtime::StopHandle>();
  auto state = std::make_unique<SharedState>(SharedState{
      storage::Storage(open_database(command_line.file)),
      std::make_shared<AuthSlot>(),
      std::make_shared<CronQueue>(),
  });
  database = state->database.db();

  std::vector<runtime::JoinHandle> tasks;
  if (command_line.http_bind) {
    runtime::StopContext context = stop->context();
    SharedState copy = *state;
    proto_helper::Listener listener = bind_or_die(workers, *command_line.http_bind);
    TB_INFO("tallowbrine::tasks::protocol_task", "Listening on http://{}",
            proto_helper::socket_address_text(listener.local_address));
    tasks.push_back(runtime::spawn(workers, tasks::protocol_task::run(std::move(listener.acceptor), context,
                                                                       std::move(copy))));
  }
  if (command_line.admin_bind) {
    SharedState copy = *state;
    proto_helper::Listener listener = bind_or_die(workers, *command_line.admin_bind);
    TB_INFO("tallowbrine::tasks::admin_api_task", "Listening on http://{}",
            proto_helper::socket_address_text(listener.local_address));
    tasks.push_back(
        runtime::spawn(workers, tasks::admin_api_task::run(std::move(listener.acceptor), std::move(copy))));
  }
  tasks.push_back(runtime::spawn(workers, tasks::cron_task::run(*state)));

  int code = co_await wait_for_first_task(tasks);
  // The tasks still running are detached, not cancelled; then the listener is told to stop.
  tasks.clear();
  state.reset();
  stop.reset();
  co_return code;
}

runtime::Task<int> wait_for_first_task(const std::vector<runtime::JoinHandle>& tasks) {
  std::size_t first = co_await runtime::join_first(tasks);
  runtime::TaskOutcome outcome = co_await tasks[first].join();
  std::fputs(kShutdownLine, stderr);
  std::fflush(stderr);
  // A failed task has already left its report; the exit code tells supervisors too.
  co_return outcome == runtime::TaskOutcome::Failed ? kExitTaskFailed : kExitClean;
}

}  // namespace tallowbrine
