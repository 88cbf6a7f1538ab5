#include "runtime/stop.h"

#include <boost/asio/use_awaitable.hpp>

namespace tallowbrine::runtime {

namespace {

// By value: the frame holds its own reference from the call on.
Task<void> wait_event(std::shared_ptr<detail::Event> event) { co_await event->wait(); }

}  // namespace

Task<void> StopContext::wait() const { return wait_event(event_); }

}  // namespace tallowbrine::runtime
