#pragma once
// Logging set-up: the filter from SPDLOG_LEVEL (parsed here, since spdlog's own loader
// neither matches target prefixes nor reports bad pieces), the line format, and the
// spdlog-backed sink behind the vorl::log facade through which the relay and the engine log.
//
// Filter: comma-separated directives, each `level`, `target` or `target=level`; a level is
// off, error, warn, info, debug, trace (any case) or 0 to 5. `target` alone means trace.
// A record passes when the most specific directive whose target covers the record's
// target (the same path, or a `::` child of it; no target covers every record) allows its
// level; a record no directive covers is dropped. A later directive for the same target
// replaces an earlier one. No valid directive at all gives `error` for every target.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/log.h"

namespace tallowbrine::logging {

inline constexpr const char* kFilterVariable = "SPDLOG_LEVEL";

struct Directive {
  std::optional<std::string> target;  // none: every target
  vorl::log::Level level;
  bool operator==(const Directive&) const = default;
};

class LogFilter {
 public:
  // The filter of the given raw variable value (nullopt: unset). Each piece that does not
  // parse adds its "ignoring `piece`: reason" line to `ignored`.
  static LogFilter parse(std::optional<std::string_view> value, std::vector<std::string>& ignored);

  bool enabled(vorl::log::Level level, std::string_view target) const;
  // The most verbose level any directive lets through.
  vorl::log::Level max_level() const;
  // Most specific first.
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
};

// Colour stays on unless NO_COLOR holds a non-empty UTF-8 value (`no_color`: the raw value;
// a value that is not UTF-8 counts as unset).
bool colour_enabled(const char* no_color) noexcept;

// One output line, with its newline: UTC timestamp (microseconds), level right-aligned in
// five columns, target, ": ", message. Colour dims the timestamp and the target and
// colours the level.
std::string format_line(std::chrono::system_clock::time_point when, vorl::log::Level level, std::string_view target,
                        std::string_view message, bool colour);

// Reads SPDLOG_LEVEL and NO_COLOR, writes the "ignoring " lines to standard error, makes
// the spdlog-backed sink the facade's sink and fixes the facade's maximum level. A second
// call is a fatal error ("Unable to install global subscriber: ...").
void init_logging();

}  // namespace tallowbrine::logging

// The relay's own log calls: the facade's, under the module path as target.
#define TB_ERROR(target, ...) VORL_ERROR(target, __VA_ARGS__)
#define TB_WARN(target, ...) VORL_WARN(target, __VA_ARGS__)
#define TB_INFO(target, ...) VORL_INFO(target, __VA_ARGS__)
#define TB_DEBUG(target, ...) VORL_DEBUG(target, __VA_ARGS__)
#define TB_TRACE(target, ...) VORL_TRACE(target, __VA_ARGS__)
