#include "async_main.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "cli.h"
#include "logging.h"
#include "proto_helper.h"
#include "runtime/stop.h"
#include "runtime/task.h"
#include "shared_state.h"
#include "tasks/cron_queue.h"
#include "tasks/protocol_task.h"
#include "vorl/config.h"
#include "vorl/db.h"
#include "vorl/fatal.h"

namespace tallowbrine {

namespace {

namespace asio = boost::asio;

proto_helper::Listener bind_or_die(const runtime::Executor& workers, std::string text) {
  auto bound = proto_helper::bind_listener(workers, std::move(text));
  if (auto* error = std::get_if<vorl::IoError>(&bound)) vorl::fatal(error->display());
  return std::move(std::get<proto_helper::Listener>(bound));
}

vorl::Db open_database(const std::filesystem::path& file) {
  // The engine's defaults are the relay's settings; only the path is ours.
  vorl::Config config;
  config->path = file;
  auto opened = vorl::config_open(config);
  if (!opened.ok()) vorl::fatal("Failed to open database: " + opened.error().debug());
  return std::move(opened).value();
}

// STAND-IN until the scheduled fetch task lands: it never ends, as the real one does not
// on its own, so a process without listeners keeps running. Parked on a timer, it is
// destroyed with the runtime like any task.
runtime::Task<void> idle_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

runtime::Task<int> async_main(runtime::Executor workers) {
  logging::init_logging();
  TB_INFO("tallowbrine", "Info works");
  TB_TRACE("tallowbrine", "Trace works");

  cli::CommandLine command_line = cli::parse_command_line();

  auto stop = std::make_unique<runtime::StopHandle>();
  auto state = std::make_unique<SharedState>(SharedState{
      storage::Storage(open_database(command_line.file)),
      // STAND-IN: the authorisation slot is made here once access control lands.
      nullptr,
      std::make_shared<CronQueue>(),
  });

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
    // STAND-IN until the admin server lands: the address is bound and announced; the
    // admin task is started here with its own copy of the shared state.
    proto_helper::Listener listener = bind_or_die(workers, *command_line.admin_bind);
    TB_INFO("tallowbrine::tasks::admin_api_task", "Listening on http://{}",
            proto_helper::socket_address_text(listener.local_address));
  }
  // STAND-IN until the scheduled fetch task lands: cron_task::run(copy of the state).
  tasks.push_back(runtime::spawn(workers, idle_forever()));

  std::size_t first = co_await runtime::join_first(tasks);
  runtime::TaskOutcome outcome = co_await tasks[first].join();

  std::fputs(kShutdownLine, stderr);
  std::fflush(stderr);
  tasks.clear();
  state.reset();
  stop.reset();
  co_return outcome == runtime::TaskOutcome::Failed ? kExitTaskFailed : kExitClean;
}

}  // namespace tallowbrine
