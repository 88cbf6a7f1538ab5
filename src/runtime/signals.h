#pragma once
// The signals that ask the process to stop: SIGTERM (what supervisors and container runtimes
// send) and SIGINT (Ctrl-C). From construction on they are caught instead of ending the
// process, until the first of them has been waited for: from then on their default action
// is back, so a second one ends the process at once, whatever the shutdown is doing.
#include <boost/asio/signal_set.hpp>

#include "runtime/runtime.h"

namespace tallowbrine::runtime {

class StopSignals {
 public:
  // Catches both signals from now on; one that arrives before `wait` is kept for it.
  explicit StopSignals(const Executor& executor);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The number of the first signal. Can be cancelled (the signals stay caught).
  Task<int> wait();

 private:
  boost::asio::basic_signal_set<Executor> signals_;
};

// Ends the process by `signal` with its default action, so that whoever waits for the
// process sees it end by that signal, as it would have without the handler.
[[noreturn]] void end_by_signal(int signal);

}  // namespace tallowbrine::runtime
