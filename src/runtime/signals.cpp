#include "runtime/signals.h"

#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace tallowbrine::runtime {

StopSignals::StopSignals(const Executor& executor) : signals_(executor, SIGTERM, SIGINT) {}

Task<int> StopSignals::wait() {
  int signal = co_await signals_.async_wait(boost::asio::use_awaitable);
  // Removing the registrations restores the default action of both.
  signals_.clear();
  co_return signal;
}

void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  // Only when the signal was blocked: the shell's convention for a death by signal.
  ::_exit(128 + signal);
}

}  // namespace tallowbrine::runtime
