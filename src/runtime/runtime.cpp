/*
 * Turns the worker-count setting into a number and runs that many threads on one io_context. The
 * environment text is parsed first; a rejected value or a failed construction ends the process
 * before a runtime is handed out. Failed construction and destruction share one teardown, so
 * started threads are joined either way.
 */
#include "runtime/runtime.h"

#include "text/utf8.h"

#include <fmt/format.h>
#include <pthread.h>

#include <boost/system/system_error.hpp>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace tallowbrine::runtime {

Expected<std::size_t, std::string> parse_worker_threads(std::optional<std::string_view> value, std::size_t processors) {
  if (!value) return processors == 0 ? std::size_t{1} : processors;
  std::string_view text = *value;
  if (!is_valid_utf8(text)) {
    return unexpected(fmt::format("{} must be valid unicode, error: the value is not UTF-8", kWorkerThreadsVariable));
  }
  auto not_a_number = [&](std::string_view reason) {
    return unexpected(fmt::format("{} must be a positive decimal number, error: {}, value: {}",
                                  kWorkerThreadsVariable, reason, text));
  };
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Looks at the original text, so an empty value and a lone '+' get different messages.
  if (text.empty()) return not_a_number("cannot parse integer from empty string");
  if (digits.empty()) return not_a_number("invalid digit found in string");
  std::size_t count = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return not_a_number("invalid digit found in string");
    auto digit = static_cast<std::size_t>(ch - '0');
    // Tested before multiplying, since size_t would wrap silently. With 64 bits, after
    // 1844674407370955161 a digit 5 still fits and a 6 is refused.
    if (count > (std::numeric_limits<std::size_t>::max() - digit) / 10) {
      return not_a_number("number too large to fit in target type");
    }
    count = count * 10 + digit;
  }
  if (count == 0) return unexpected(fmt::format("{} cannot be set to 0", kWorkerThreadsVariable));
  return count;
}

std::size_t worker_threads_from_environment() {
  std::string name(kWorkerThreadsVariable);
  const char* raw = std::getenv(name.c_str());
  std::optional<std::string_view> value;
  if (raw != nullptr) value = std::string_view(raw);
  auto count = parse_worker_threads(value, std::thread::hardware_concurrency());
  if (!count) {
    std::fprintf(stderr, "%s\n", count.error().c_str());
    std::fflush(stderr);
    std::exit(101);
  }
  return *count;
}

// The work guard exists before the first thread starts; without it, run() would return at once on
// an empty queue.
Runtime::Runtime(std::size_t worker_threads)
    : io_(static_cast<int>(worker_threads == 0 ? 1 : worker_threads)), work_(io_.get_executor()) {
  if (worker_threads == 0) worker_threads = 1;
  threads_.reserve(worker_threads);
  try {
    for (std::size_t i = 0; i < worker_threads; ++i) {
      threads_.emplace_back([this] {
        pthread_setname_np(pthread_self(), kWorkerThreadName);
        io_.run();
      });
    }
  } catch (...) {
    // A throwing constructor skips the destructor, and destroying a joinable std::thread
    // terminates the process, so workers already started are joined here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() noexcept {
  work_.reset();
  io_.stop();
  for (auto& thread : threads_) {
    // A joined thread is no longer joinable, so a repeated call skips it. Must not run on a
    // worker, which cannot join itself.
    if (thread.joinable()) thread.join();
  }
}

std::unique_ptr<Runtime> Runtime::from_environment() {
  std::size_t workers = worker_threads_from_environment();
  try {
    return std::make_unique<Runtime>(workers);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::exit(101);
  }
}

}  // namespace tallowbrine::runtime
