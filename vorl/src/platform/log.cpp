#include "vorl/log.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace vorl::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Error)};
}  // namespace detail

namespace {

// An installed sink and the number of records being written into it right now.
struct Installed {
  explicit Installed(Sink f) : fn(std::move(f)) {}
  Sink fn;
  std::size_t running = 0;  // guarded by g_sink_mutex
};

std::mutex g_sink_mutex;
std::condition_variable g_sink_idle;  // a sink's last running record has ended
std::shared_ptr<Installed> g_sink;     // guarded by g_sink_mutex; null means the default sink

void default_sink(Level level, std::string_view target, std::string_view message) {
  std::string line = fmt::format("{} {}: {}\n", level_name(level), target, message);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void set_sink(Sink sink) {
  std::shared_ptr<Installed> next = sink ? std::make_shared<Installed>(std::move(sink)) : nullptr;
  std::unique_lock lock(g_sink_mutex);
  std::shared_ptr<Installed> previous = std::exchange(g_sink, std::move(next));
  // The previous sink's owner may free what it refers to once we return: wait until the
  // records still being written into it have ended. New records already go to the next one.
  g_sink_idle.wait(lock, [&] { return !previous || previous->running == 0; });
}

void set_max_level(Level level) noexcept {
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level max_level() noexcept { return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed)); }

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void detail::write(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<Installed> sink;
  {
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
    if (sink) ++sink->running;
  }
  if (!sink) {
    default_sink(level, target, message);
    return;
  }
  struct Done {
    Installed& sink;
    ~Done() {
      std::lock_guard lock(g_sink_mutex);
      if (--sink.running == 0) g_sink_idle.notify_all();
    }
  } done{*sink};
  sink->fn(level, target, message);
}

}  // namespace vorl::log
