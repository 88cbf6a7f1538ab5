#pragma once
// The logging facade of the engine and the relay: (target, level, message).
//
// The level is checked before anything is formatted, so a disabled record costs one
// relaxed atomic load. The sink decides per target; the facade only knows the most
// verbose level that any target may use (`set_max_level`), fixed once at start.
// Until a sink is installed, records go to standard error at error level only.
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vorl::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Sink = std::function<void(Level level, std::string_view target, std::string_view message)>;

// Installs the sink that receives every record the max level lets through; an empty
// function restores the default sink (standard error). Returns once no record is being
// written into the sink it replaced, so its owner may then free what it refers to. Never
// call it from inside a sink.
void set_sink(Sink sink);
void set_max_level(Level level) noexcept;
Level max_level() noexcept;

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
void write(Level level, std::string_view target, std::string_view message);
}  // namespace detail

inline bool enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level) noexcept;

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vorl::log

// Evaluates its arguments only when the level is enabled.
#define VORL_LOG(level, target, ...)                                                  \
  do {                                                                                \
    if (::vorl::log::enabled(level))                                                  \
      ::vorl::log::detail::write(level, target, ::fmt::format(__VA_ARGS__));          \
  } while (0)
#define VORL_ERROR(target, ...) VORL_LOG(::vorl::log::Level::Error, target, __VA_ARGS__)
#define VORL_WARN(target, ...) VORL_LOG(::vorl::log::Level::Warn, target, __VA_ARGS__)
#define VORL_INFO(target, ...) VORL_LOG(::vorl::log::Level::Info, target, __VA_ARGS__)
#define VORL_DEBUG(target, ...) VORL_LOG(::vorl::log::Level::Debug, target, __VA_ARGS__)
#define VORL_TRACE(target, ...) VORL_LOG(::vorl::log::Level::Trace, target, __VA_ARGS__)
