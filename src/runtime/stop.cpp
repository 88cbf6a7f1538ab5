#include "src/runtime/stop.h"

#include <boost/asio/use_awaitable.hpp>

namespace tallowbrine::runtime {

Task<void> StopContext::wait() const {
  auto event = event_;  // the coroutine must not depend on *this staying alive
  co_await event->wait();
}

}  // namespace tallowbrine::runtime
