#pragma once
// A cooperative yield: the calling task goes to the back of its executor's queue, so the
// worker runs other ready tasks before resuming it.
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.h"

namespace tallowbrine::runtime {

inline Task<void> yield_now() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

}  // namespace tallowbrine::runtime
