/*
 * Runs filter texts through LogFilter::parse and compares the rejected pieces, the maximum level
 * and the verdict on sample records with a table, then pins colour detection and the exact bytes
 * of a log line. Those two tests call the functions directly and change no process state. The last
 * one goes from environment variables through init_logging and the logging macros to captured
 * stdout and stderr, so its variables and captures have to be in place before the installation.
 */
#include "logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vorl/fatal.h"

namespace tallowbrine {
namespace {

using logging::LogFilter;
using vorl::log::Level;

struct Probe {
  Level level;
  std::string target;
  bool passes;
};

TEST(LogFilter, Table) {
  struct Case {
    // Unset and empty are separate inputs, although both rows expect errors of every target to
    // pass.
    std::optional<std::string> value;
    std::vector<std::string> ignored;  // the reported pieces
    // The most verbose level that some directive admits, not what a given target gets: with
    // "vorl=debug,warn,vorl::tree=error" it is Debug while "tallowbrine" stops at Warn. A replaced
    // directive no longer counts, so "tallowbrine=trace,tallowbrine=warn" gives Warn.
    Level max;
    std::vector<Probe> probes;
  };
  // Tail of the report for a piece whose level part is bad. Pieces with a bad shape, such as `a
  // b`, get the shorter "invalid filter directive" instead.
  const std::string bad_level =
      ": error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", \"trace\", "
      "or a number 0-5";
  // A rejected piece leaves no trace in the filter: in "info,x=loud" the target "x" falls back to
  // the bare "info", so Info passes and Debug does not. A directive covers its target and the "::"
  // children below it, which is why "tallowbrinex" is not covered by "tallowbrine".
  const std::vector<Case> cases = {
      {std::nullopt, {}, Level::Error,
       {{Level::Error, "tallowbrine", true}, {Level::Warn, "vorl::tree", false}, {Level::Info, "tallowbrine", false}}},
      {"", {}, Level::Error, {{Level::Error, "x", true}, {Level::Info, "tallowbrine", false}}},
      {",,", {}, Level::Error, {{Level::Error, "x", true}, {Level::Warn, "x", false}}},
      {"info", {}, Level::Info,
       {{Level::Info, "tallowbrine", true}, {Level::Info, "vorl::pagecache", true}, {Level::Debug, "tallowbrine", false}}},
      {"INFO", {}, Level::Info, {{Level::Info, "a", true}, {Level::Debug, "a", false}}},
      {"4", {}, Level::Debug, {{Level::Debug, "a", true}, {Level::Trace, "a", false}}},
      // A target directive alone: records of other targets are dropped, errors included.
      {"tallowbrine=trace", {}, Level::Trace,
       {{Level::Trace, "tallowbrine", true},
        {Level::Trace, "tallowbrine::tasks::protocol_task", true},
        {Level::Error, "vorl::tree", false},
        {Level::Trace, "tallowbrinex", false}}},
      {"info,x=loud", {"ignoring `x=loud`" + bad_level}, Level::Info,
       {{Level::Info, "tallowbrine", true}, {Level::Info, "x", true}, {Level::Debug, "x", false}}},
      // Only bad pieces: errors of every target.
      {"lo!ud,a b,=info,x=,[span]=info", {"ignoring `lo!ud`: invalid filter directive",
                                         "ignoring `a b`: invalid filter directive",
                                         "ignoring `=info`: invalid filter directive",
                                         "ignoring `x=`" + bad_level,
                                         "ignoring `[span]=info`: invalid filter directive"},
       Level::Error, {{Level::Error, "tallowbrine", true}, {Level::Warn, "tallowbrine", false}}},
      // The most specific covering directive decides, in either order.
      {"vorl=debug,warn,vorl::tree=error", {}, Level::Debug,
       {{Level::Debug, "vorl::pagecache::iobuf", true},
        {Level::Warn, "vorl::tree", false},
        {Level::Error, "vorl::tree", true},
        {Level::Warn, "tallowbrine", true},
        {Level::Info, "tallowbrine", false}}},
      {"vorl::tree=error,vorl=debug", {}, Level::Debug,
       {{Level::Warn, "vorl::tree", false}, {Level::Debug, "vorl::node", true}}},
      // A bare target means trace; a later directive for the same target replaces it.
      {"tallowbrine", {}, Level::Trace, {{Level::Trace, "tallowbrine::engine", true}}},
      {"tallowbrine=trace,tallowbrine=warn", {}, Level::Warn,
       {{Level::Info, "tallowbrine", false}, {Level::Warn, "tallowbrine::engine", true}}},
      {"off", {}, Level::Off, {{Level::Error, "tallowbrine", false}}},
      // Not valid UTF-8: as if empty.
      {"info\xff", {}, Level::Error, {{Level::Error, "a", true}, {Level::Info, "a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value.value_or("<unset>")));
    std::vector<std::string> ignored;
    std::optional<std::string_view> value;
    // Assigned only when the case has a value, so that nullopt reaches parse as nullopt. The view
    // points into the case's own string, which outlives the filter.
    if (c.value) value = *c.value;
    LogFilter filter = LogFilter::parse(value, ignored);
    EXPECT_EQ(ignored, c.ignored);
    EXPECT_EQ(filter.max_level(), c.max);
    for (const auto& p : c.probes) {
      EXPECT_EQ(filter.enabled(p.level, p.target), p.passes) << vorl::log::level_name(p.level) << " " << p.target;
    }
  }
}

TEST(LogFormat, ColourAndLine) {
  EXPECT_TRUE(logging::colour_enabled(nullptr));
  EXPECT_TRUE(logging::colour_enabled(""));
  // The text's meaning is not read: "false" turns colour off just as "1" does.
  EXPECT_FALSE(logging::colour_enabled("1"));
  EXPECT_FALSE(logging::colour_enabled("false"));
  EXPECT_FALSE(logging::colour_enabled("caf\xc3\xa9"));
  // A value that is not UTF-8 keeps colour on, like an unset one.
  EXPECT_TRUE(logging::colour_enabled("\xff"));
  // \xc3 opens a two-byte sequence that is cut off here, so the leading "1" does not count either;
  // in "caf\xc3\xa9" above the sequence is complete.
  EXPECT_TRUE(logging::colour_enabled("1\xc3"));

  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1700000000123456));
  // The level is right-aligned in five columns, hence two spaces before INFO and one before ERROR.
  EXPECT_EQ(logging::format_line(when, Level::Info, "tallowbrine", "Info works", false),
            "2023-11-14T22:13:20.123456Z  INFO tallowbrine: Info works\n");
  EXPECT_EQ(logging::format_line(when, Level::Error, "vorl::tree", "x", false),
            "2023-11-14T22:13:20.123456Z ERROR vorl::tree: x\n");
  // The padding blank of " WARN" lies inside the yellow run, and the colon inside the dim run of
  // the target.
  EXPECT_EQ(logging::format_line(when, Level::Warn, "t", "m", true),
            "\x1b[2m2023-11-14T22:13:20.123456Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mt:\x1b[0m m\n");
}

// Installs the process-wide sink, so it is the one test that does.
TEST(LogInstall, FilterAndFacadeAreInstalledOnce) {
  setenv("SPDLOG_LEVEL", "info,x=loud", 1);
  setenv("NO_COLOR", "1", 1);
  // Capturing starts before init_logging because the complaint about `x=loud` is expected on
  // stderr.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logging::init_logging();
  TB_INFO("tallowbrine", "Info works");
  TB_TRACE("tallowbrine", "Trace works");
  TB_INFO("tallowbrine::tasks::protocol_task", "Listening on http://{}", "127.0.0.1:1");
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(vorl::log::max_level(), Level::Info);
  // The search starts at the padded level, as the timestamp in front of it differs from run to
  // run.
  EXPECT_NE(out.find(" INFO tallowbrine: Info works\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" INFO tallowbrine::tasks::protocol_task: Listening on http://127.0.0.1:1\n"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Trace works"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b["), std::string::npos) << out;
  // With position 0, rfind can match only at the very start, which makes it a prefix test.
  EXPECT_EQ(err.rfind("ignoring `x=loud`: ", 0), 0u) << err;
  // One newline means one report and no log records on stderr.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  try {
    logging::init_logging();
    ADD_FAILURE() << "a second installation must fail";
  } catch (const vorl::Fatal& fatal) {
    EXPECT_EQ(fatal.text().rfind("Unable to install global subscriber", 0), 0u) << fatal.text();
  }
}

}  // namespace
}  // namespace tallowbrine
