/*
 * Decides which log records are written and lays out their lines. init_logging reads the
 * environment, has LogFilter::parse build a sorted directive list, and installs a sink that asks
 * the filter, formats the line and hands it to spdlog. The filter is const once parsed, so logging
 * threads can read it without a lock. Filtering and layout both happen here, and spdlog just
 * writes the finished text.
 */
#include "logging.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "text/utf8.h"
#include "vorl/fatal.h"

namespace tallowbrine::logging {

namespace {

using vorl::log::Level;

constexpr std::string_view kLevelError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", or a "
    "number 0-5";
constexpr std::string_view kDirectiveError = "invalid filter directive";

// Sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// tolower needs the unsigned cast, since other negative values than EOF are undefined for it.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},   {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info}, {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (iequals(text, name)) return level;
  }
  // The digit becomes the enumerator with that value, so this depends on how vorl::log::Level is
  // numbered.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') return static_cast<Level>(text[0] - '0');
  return std::nullopt;
}

bool valid_target(std::string_view text) {
  // all_of is true for an empty range, so the empty target of "=info" has to be refused here.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == ':' || c == '-';
  });
}

// One piece: the directive, or the reason it does not parse.
std::optional<Directive> parse_directive(std::string_view piece, std::string_view& reason) {
  std::size_t eq = piece.find('=');
  if (eq == std::string_view::npos) {
    // Levels are tried before targets, so a lone "info" or "3" sets the global level. A target
    // with such a name needs the `target=level` form.
    if (auto level = parse_level(piece)) return Directive{std::nullopt, *level};
    if (valid_target(piece)) return Directive{std::string(piece), Level::Trace};
    reason = kDirectiveError;
    return std::nullopt;
  }
  std::string_view target = piece.substr(0, eq);
  // The split is at the first '=', so "a=b=c" has the level text "b=c" and fails with the level
  // reason, as does "a=" with an empty one.
  std::string_view level_text = piece.substr(eq + 1);
  if (!valid_target(target)) {
    reason = kDirectiveError;
    return std::nullopt;
  }
  auto level = parse_level(level_text);
  if (!level) {
    reason = kLevelError;
    return std::nullopt;
  }
  return Directive{std::string(target), *level};
}

bool covers(const Directive& d, std::string_view target) {
  if (!d.target) return true;
  const std::string& t = *d.target;
  if (target.size() < t.size() || target.compare(0, t.size(), t) != 0) return false;
  // Target "net" covers "net" and "net::tcp" but not "network", where "wo" follows instead of
  // "::".
  return target.size() == t.size() || target.substr(t.size(), 2) == "::";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return "";
}

// Set by the first init_logging call and not cleared again.
std::atomic<bool> g_installed{false};

}  // namespace

LogFilter LogFilter::parse(std::optional<std::string_view> value, std::vector<std::string>& ignored) {
  LogFilter filter;
  std::string_view text = value.value_or("");
  // A value that is not UTF-8 is treated as empty, so it ends in the default directive and adds no
  // "ignoring" line.
  if (!is_valid_utf8(text)) text = {};
  std::size_t start = 0;
  // After a trailing comma `start` equals the size, which substr accepts. The empty piece is
  // skipped and the missing comma ends the loop.
  while (start <= text.size() && !text.empty()) {
    std::size_t comma = text.find(',', start);
    std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    if (!piece.empty()) {
      std::string_view reason;
      if (auto directive = parse_directive(piece, reason)) {
        // Keeps one directive per target: "net=warn,net=debug" leaves just net=debug.
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == directive->target; });
        if (same != filter.directives_.end()) {
          *same = std::move(*directive);
        } else {
          filter.directives_.push_back(std::move(*directive));
        }
      } else {
        ignored.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (filter.directives_.empty()) filter.directives_.push_back(Directive{std::nullopt, Level::Error});
  // Most specific (longest target) first; the global directive last.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(), [](const Directive& a, const Directive& b) {
    // Length is enough to rank by: two targets that cover the same record are prefixes of one
    // another, so the longer is the more specific. No target counts as 0, below every named one.
    std::size_t la = a.target ? a.target->size() + 1 : 0;
    std::size_t lb = b.target ? b.target->size() + 1 : 0;
    return la > lb;
  });
  return filter;
}

bool LogFilter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    // The first covering directive decides, even when it refuses, which is why the list must be
    // sorted. With "warn,net=debug", an info record from "net::tcp" passes, while one from "disk"
    // is stopped by the global warn.
    if (covers(d, target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return false;
}

// This is a bound over all targets, so a record within it still has to go through enabled().
Level LogFilter::max_level() const {
  Level max = Level::Off;
  for (const auto& d : directives_) max = std::max(max, d.level);
  return max;
}

bool colour_enabled(const char* no_color) noexcept {
  return no_color == nullptr || no_color[0] == '\0' || !is_valid_utf8(no_color);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  // The remainder of a time before 1970 is negative. One microsecond before the epoch gives second
  // 0 and fraction -1, corrected to second -1 and fraction 999999.
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  std::tm utc{};
  // gmtime_r fills the caller's struct, so threads logging at once share no buffer.
  gmtime_r(&seconds, &utc);
  std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
  std::string_view name = vorl::log::level_name(level);
  if (!colour) return fmt::format("{} {:>5} {}: {}\n", stamp, name, target, message);
  // Padding applies to the bare level name, outside the escape codes, so the columns line up as
  // they do without colour.
  return fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, level_colour(level), name, target,
                     message);
}

void init_logging() {
  // exchange tests and sets in one step, so of two simultaneous calls just one gets through.
  if (g_installed.exchange(true)) {
    vorl::fatal("Unable to install global subscriber: a global logging subscriber has already been installed");
  }
  const char* raw = std::getenv(kFilterVariable);
  std::optional<std::string_view> value;
  if (raw != nullptr) value = std::string_view(raw);
  std::vector<std::string> ignored;
  auto filter = std::make_shared<const LogFilter>(LogFilter::parse(value, ignored));
  // Written straight to standard error, because the sink is installed further down.
  for (const auto& line : ignored) std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);

  bool colour = colour_enabled(std::getenv("NO_COLOR"));
  auto logger = std::make_shared<spdlog::logger>("tallowbrine", std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // The line arrives complete, so the pattern adds nothing to it. The trace levels keep spdlog
  // from filtering and make it flush after each record.
  logger->set_pattern("%v", spdlog::pattern_time_type::utc);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);

  // The closure outlives this function, so it holds the filter and logger by shared pointer.
  vorl::log::set_sink([filter, logger, colour](Level level, std::string_view target, std::string_view message) {
    if (!filter->enabled(level, target)) return;
    std::string line = format_line(std::chrono::system_clock::now(), level, target, message, colour);
    line.pop_back();  // spdlog adds the end of line
    // The record's own level is already in the text; info here merely has to pass the logger's
    // trace threshold.
    logger->log(spdlog::level::info, std::string_view(line));
  });
  vorl::log::set_max_level(filter->max_level());
}

}  // namespace tallowbrine::logging
