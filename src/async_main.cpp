#include "async_main.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/auth_service.h"
#include "cli.h"
#include "logging.h"
#include "proto_helper.h"
#include "runtime/in_flight.h"
#include "runtime/signals.h"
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

using namespace boost::asio::experimental::awaitable_operators;

runtime::Task<void> sleep_for(std::chrono::steady_clock::duration delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The listeners' ends (each closes its socket first), then the requests in progress.
runtime::Task<void> stopped(std::vector<runtime::JoinHandle> listeners, std::shared_ptr<runtime::InFlight> requests) {
  for (const runtime::JoinHandle& listener : listeners) co_await listener.join();
  co_await requests->drain();
}

void report(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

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

runtime::Task<ProcessEnd> async_main(runtime::Executor workers, std::optional<vorl::Db>& database) {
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
  // Caught from before the first request can be acknowledged.
  runtime::StopSignals signals(co_await boost::asio::this_coro::executor);
  auto requests = std::make_shared<runtime::InFlight>();

  std::vector<runtime::JoinHandle> tasks;
  std::vector<runtime::JoinHandle> listeners;
  if (command_line.http_bind) {
    runtime::StopContext context = stop->context();
    SharedState copy = *state;
    proto_helper::Listener listener = bind_or_die(workers, *command_line.http_bind);
    TB_INFO("tallowbrine::tasks::protocol_task", "Listening on http://{}",
            proto_helper::socket_address_text(listener.local_address));
    tasks.push_back(runtime::spawn(
        workers, tasks::protocol_task::run(std::move(listener.acceptor), context, std::move(copy), requests)));
    listeners.push_back(tasks.back());
  }
  if (command_line.admin_bind) {
    SharedState copy = *state;
    proto_helper::Listener listener = bind_or_die(workers, *command_line.admin_bind);
    TB_INFO("tallowbrine::tasks::admin_api_task", "Listening on http://{}",
            proto_helper::socket_address_text(listener.local_address));
    tasks.push_back(runtime::spawn(
        workers, tasks::admin_api_task::run(std::move(listener.acceptor), std::move(copy), stop->context(), requests)));
    listeners.push_back(tasks.back());
  }
  tasks.push_back(runtime::spawn(workers, tasks::cron_task::run(*state)));

  auto waiting = signals.wait() || wait_for_first_task(tasks);
  std::variant<int, int> first = co_await std::move(waiting);
  ProcessEnd end;
  if (first.index() == 1) {
    end.code = std::get<1>(first);
  } else {
    end.signal = std::get<0>(first);
    // Both listeners stop accepting; the requests in progress get a bounded time to finish.
    stop->stop();
    auto draining = stopped(std::move(listeners), requests) || sleep_for(kDrainTimeout);
    co_await std::move(draining);
  }
  // The tasks still running are detached, not cancelled; then the listeners are told to stop.
  tasks.clear();
  state.reset();
  stop.reset();
  co_return end;
}

runtime::Task<int> wait_for_first_task(const std::vector<runtime::JoinHandle>& tasks) {
  std::size_t first = co_await runtime::join_first(tasks);
  runtime::TaskOutcome outcome = co_await tasks[first].join();
  std::fputs(kShutdownLine, stderr);
  std::fflush(stderr);
  // A failed task has already left its report; the exit code tells supervisors too.
  co_return outcome == runtime::TaskOutcome::Failed ? kExitTaskFailed : kExitClean;
}

void shut_down(std::unique_ptr<runtime::Runtime> runtime, std::optional<vorl::Db> database) {
  runtime->shutdown();
  // What was acknowledged is made durable even when a copy of the database outlives the
  // runtime (a task parked in one of the shared state's own locks).
  if (database) {
    vorl::Result<std::uint64_t> flushed = database->flush();
    if (!flushed) report("Failed to flush the database: " + flushed.error().debug());
  }
  // The tasks still alive are destroyed with the runtime, and with them their copies of the
  // shared state; the last handle of the database closes it.
  runtime.reset();
  database.reset();
}

}  // namespace tallowbrine
