/*
 * Runs the command line parser on argument lists and a map that stands for the environment, so the
 * process's real variables play no part in the parsing cases. A parse ends in one of two outcomes:
 * the settings to run with, or an exit that carries a code and the text for each stream. The
 * argument rewriting that comes before the parser is also tested alone, because its rules on
 * missing values are easier to pin there. The last tests cover the help text, the program name and
 * the form of the license listing.
 */
#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "license.h"

namespace tallowbrine {
namespace {

using cli::CommandLine;
using cli::CommandLineExit;

using Env = std::map<std::string, std::string>;

// Feeds the parser a lookup instead of the real environment. A name missing from the map gives
// nullopt, while a name mapped to "" gives an empty string, and the cases depend on that
// difference. The lambda refers to env, which outlives the call even when it is the default
// argument.
cli::ParseOutcome parse(std::vector<std::string> args, const Env& env = {}) {
  return cli::parse_command_line_from(args, [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Builds an expected result; nullopt means the option was given nowhere, which is not the same as
// an empty text.
CommandLine line(std::optional<std::string> http, std::optional<std::string> admin, std::string file) {
  return CommandLine{std::move(http), std::move(admin), std::filesystem::path(file)};
}

TEST(CommandLine, ValuesFromArgumentsEnvironmentAndDefaults) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    CommandLine expected;
  };
  // Only the file has a default; the two bind addresses stay unset when neither source names them.
  // Each option falls back by itself: in the row with "cli:1" the variables for HTTP and file are
  // both overridden, and admin remains nullopt because nothing sets it.
  const std::vector<Case> cases = {
      {{"tallowbrine"}, {}, line(std::nullopt, std::nullopt, "tallowbrine.db")},
      {{"tb", "-p", "127.0.0.1:0", "-a", "[::1]:9", "-f", "/tmp/x.db"}, {}, line("127.0.0.1:0", "[::1]:9", "/tmp/x.db")},
      {{"tb", "--http-bind", "a:1", "--admin-bind=b:2", "--file=c"}, {}, line("a:1", "b:2", "c")},
      {{"tb", "-pa:1"}, {}, line("a:1", std::nullopt, "tallowbrine.db")},
      // An empty value counts as present, on the command line and in the environment.
      {{"tb", "-p", ""}, {}, line("", std::nullopt, "tallowbrine.db")},
      {{"tb", "--http-bind="}, {}, line("", std::nullopt, "tallowbrine.db")},
      {{"tb"}, {{"TALLOWBRINE_ADMIN_BIND", ""}}, line(std::nullopt, "", "tallowbrine.db")},
      // Environment fallbacks, and the command line wins over them.
      {{"tb"},
       {{"TALLOWBRINE_HTTP_BIND", "e:1"}, {"TALLOWBRINE_ADMIN_BIND", "e:2"}, {"TALLOWBRINE_FILE", "env.db"}},
       line("e:1", "e:2", "env.db")},
      {{"tb", "-p", "cli:1", "--file", "cli.db"},
       {{"TALLOWBRINE_HTTP_BIND", "e:1"}, {"TALLOWBRINE_FILE", "env.db"}},
       line("cli:1", std::nullopt, "cli.db")},
      // "-p=x" and "--http-bind=x" both give x; a lone "-" is a value.
      {{"tb", "-p=a:1", "-a=", "-f=-x.db"}, {}, line("a:1", "", "-x.db")},
      {{"tb", "-p", "-"}, {}, line("-", std::nullopt, "tallowbrine.db")},
      // A path need not be UTF-8.
      {{"tb", "-f", "db\xff"}, {}, line(std::nullopt, std::nullopt, "db\xff")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = parse(c.args, c.env);
    // The streamed text is evaluated only when the assertion fails. On success the variant holds
    // no CommandLineExit, and std::get would throw.
    ASSERT_TRUE(std::holds_alternative<CommandLine>(outcome)) << std::get<CommandLineExit>(outcome).err;
    const auto& got = std::get<CommandLine>(outcome);
    EXPECT_EQ(got.http_bind, c.expected.http_bind);
    EXPECT_EQ(got.admin_bind, c.expected.admin_bind);
    EXPECT_EQ(got.file, c.expected.file);
  }
}

TEST(CommandLine, ArgumentsAreNormalisedForTheParser) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> normal;
    std::string error;  // empty: `normal` is the outcome
  };
  // The message names the long option even when the short one was typed: a trailing "-p" and a
  // trailing "--http-bind" give the same text.
  const std::string no_text = "a value is required for '--http-bind <TEXT>' but none was supplied";
  const std::string no_path = "a value is required for '--file <PATH>' but none was supplied";
  // The program name is dropped, so {} and {"tb"} both give an empty list. Known options become
  // the long name followed by a separate value: "-p=a:1" turns into "--http-bind", "a:1". The
  // split form matters for empty values, where "-a=" must yield "--admin-bind" and then "" rather
  // than lose the value.
  const std::vector<Case> cases = {
      {{}, {}, ""},
      {{"tb"}, {}, ""},
      {{"tb", "-p", "a:1", "-a", "b:2", "-f", "c"}, {"--http-bind", "a:1", "--admin-bind", "b:2", "--file", "c"}, ""},
      {{"tb", "--http-bind", "a:1"}, {"--http-bind", "a:1"}, ""},
      {{"tb", "-p=a:1", "--file=c", "-a="}, {"--http-bind", "a:1", "--file", "c", "--admin-bind", ""}, ""},
      // Only the first '=' separates.
      {{"tb", "--http-bind=a=1"}, {"--http-bind", "a=1"}, ""},
      // A value glued to the short name, and names that are not ours, are CLI11's to read.
      {{"tb", "-pa:1", "--http-binder", "x", "-x=1"}, {"-pa:1", "--http-binder", "x", "-x=1"}, ""},
      // A lone "-" and an empty text are values; the value is taken whatever it looks like.
      {{"tb", "-p", "-", "-f", ""}, {"--http-bind", "-", "--file", ""}, ""},
      {{"tb", "-f", "x.db", "--license", "stray"}, {"--file", "x.db", "--license", "stray"}, ""},
      // From "--" on nothing changes.
      {{"tb", "--", "-p", "x"}, {"--", "-p", "x"}, ""},
      {{"tb", "-p", "a:1", "--", "-p"}, {"--http-bind", "a:1", "--", "-p"}, ""},
      // No value: at the end, or an option (or "--") where the value should be.
      {{"tb", "-p"}, {}, no_text},
      {{"tb", "--http-bind", "--file", "x"}, {}, no_text},
      {{"tb", "-f", "--", "x"}, {}, no_path},
      {{"tb", "-f", "-p", "a:1"}, {}, no_path},
      {{"tb", "-p", "a:1", "-a"}, {}, "a value is required for '--admin-bind <TEXT>' but none was supplied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto normal = cli::normalise_arguments(c.args);
    // An empty error marks a row that must succeed, so a row that expects failure has to give its
    // full message.
    if (c.error.empty()) {
      ASSERT_TRUE(normal.ok()) << normal.error();
      EXPECT_EQ(*normal, c.normal);
    } else {
      // As above, the value is read only if the call succeeded when it should have failed.
      ASSERT_FALSE(normal.ok()) << testing::PrintToString(*normal);
      EXPECT_EQ(normal.error(), c.error);
    }
  }
}

TEST(CommandLine, OutcomesThatEndTheProcess) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int code;
    std::string out_part;  // empty: nothing on standard output
    std::string err_part;  // empty: nothing on standard error
  };
  // Each row names text for just one stream: standard output with code 0, standard error with code
  // 2. The row with both "-p" and "--http-bind" is refused because the two spellings are one
  // option given twice. In the last row, other valid options and a set variable do not stop the
  // license listing from being printed.
  const std::vector<Case> cases = {
      {{"tallowbrine", "--help"}, {}, 0, "A message relay with a focus on streaming.", ""},
      {{"tallowbrine", "-h"}, {}, 0, "Sets the location the storage engine will use.", ""},
      {{"/opt/tb/bin/tallowbrine", "--version"}, {}, 0, "/opt/tb/bin/tallowbrine 0.1.3\n", ""},
      {{"./tallowbrine", "-V"}, {}, 0, "./tallowbrine 0.1.3\n", ""},
      {{"tallowbrine", "--bogus"}, {}, 2, "", "Usage: tallowbrine [OPTIONS]"},
      {{"tallowbrine", "stray"}, {}, 2, "", "stray"},
      {{"tallowbrine", "--http-bind"}, {}, 2, "", "http-bind"},
      {{"tallowbrine", "-p"}, {}, 2, "", "Usage: tallowbrine [OPTIONS]"},
      // An option is never taken as the value of the option before it.
      {{"tallowbrine", "-a", "--license"}, {}, 2, "", "a value is required for '--admin-bind <TEXT>'"},
      {{"tallowbrine", "--http-bind", "--file", "x"}, {}, 2, "", "a value is required for '--http-bind <TEXT>'"},
      {{"tallowbrine", "-f", "-p", "a:1"}, {}, 2, "", "a value is required for '--file <PATH>'"},
      {{"tallowbrine", "-p", "a:1", "-a"}, {}, 2, "", "a value is required for '--admin-bind <TEXT>'"},
      {{"tallowbrine", "-p", "\xff:80"}, {}, 2, "", "invalid UTF-8"},
      {{"tallowbrine"}, {{"TALLOWBRINE_ADMIN_BIND", "\xc3"}}, 2, "", "invalid UTF-8"},
      {{"tallowbrine", "--license=yes"}, {}, 2, "", "Usage: tallowbrine [OPTIONS]"},
      {{"tallowbrine", "-p", "a:1", "--http-bind", "b:2"}, {}, 2, "", "http-bind"},
      // The listing needs a clean parse: an unknown option wins over it.
      {{"tallowbrine", "--license", "--bogus"}, {}, 2, "", "--bogus"},
      {{"tallowbrine", "--license"}, {}, 0, std::string(license_listing()), ""},
      {{"tallowbrine", "-p", "a:1", "--license", "-f", "x"}, {{"TALLOWBRINE_FILE", "y"}}, 0,
       std::string(license_listing()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto outcome = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
    const auto& exit = std::get<CommandLineExit>(outcome);
    EXPECT_EQ(exit.code, c.code);
    // The stream a row leaves empty is compared exactly, so a usage error that also wrote to
    // standard output would fail here.
    if (c.out_part.empty()) {
      EXPECT_EQ(exit.out, "");
    } else {
      // Only a part is looked for, which leaves the surrounding layout free to change.
      EXPECT_NE(exit.out.find(c.out_part), std::string::npos) << exit.out;
    }
    if (c.err_part.empty()) {
      EXPECT_EQ(exit.err, "");
    } else {
      EXPECT_NE(exit.err.find(c.err_part), std::string::npos) << exit.err;
    }
  }
}

TEST(CommandLine, HelpListsEveryOptionWithItsVariableAndDefault) {
  // std::get throws if help is ever taken as a normal run, and the test then fails instead of
  // searching an empty text.
  auto help = std::get<CommandLineExit>(parse({"tallowbrine", "--help"})).out;
  // Each part is searched for by itself, so neither the order of the options nor the column widths
  // are pinned.
  for (const char* part : {"TallowBrine: ", "-p,--http-bind", "TALLOWBRINE_HTTP_BIND",
                           "Sets the HTTP bind address. Setting to a non-zero value will enable HTTP.", "-a,--admin-bind",
                           "TALLOWBRINE_ADMIN_BIND",
                           "Sets the admin API bind address. Setting to a non-zero value will enable the admin interface.",
                           "-f,--file", "TALLOWBRINE_FILE", "[default: tallowbrine.db]", "--license",
                           "Prints the license information", "-V,--version", "-h,--help", "Bugs:"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
}

TEST(CommandLine, ProgramName) {
  // With no arguments at all there is no name to report, and a fixed one is used.
  EXPECT_EQ(cli::program_name_of({}), "tallowbrine");
  EXPECT_EQ(cli::program_name_of({"/usr/bin/tb", "-p"}), "/usr/bin/tb");
  // EF BF BD is U+FFFD in UTF-8. The byte FF can never start a sequence, while E2 82 in the next
  // case is the first two bytes of a three-byte one; both must shrink to a single replacement
  // character.
  EXPECT_EQ(cli::program_name_of({"tb\xff"}), "tb\xEF\xBF\xBD");
  EXPECT_EQ(cli::program_name_of({"tb\xE2\x82"}), "tb\xEF\xBF\xBD") << "a cut sequence is one replacement";
  // The process is the test executable that holds this file.
  EXPECT_NE(cli::program_name().find("tallowbrine_tests"), std::string::npos) << cli::program_name();
}

TEST(LicenseListing, Form) {
  std::string_view text = license_listing();
  // Without this, size() - 3 would wrap around on a shorter text and substr would throw.
  ASSERT_GE(text.size(), 3u);
  // CR LF after every line, then one LF.
  ASSERT_EQ(text.substr(text.size() - 3), "\r\n\n");
  // Drops only the final lone LF. The body then ends in CR LF, so the loop below finds an end for
  // every line and stops exactly at the body's size.
  std::string_view body = text.substr(0, text.size() - 1);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t end = body.find("\r\n", start);
    ASSERT_NE(end, std::string_view::npos);
    lines.emplace_back(body.substr(start, end - start));
    start = end + 2;
  }
  // One LF per line plus the closing one. A bare LF inside a line would not split it above, but it
  // would raise this count and fail.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(lines.size()) + 1);
  // Heading, blank line and at least one entry; the indexing and the iterator arithmetic below
  // need them.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines[0].find("dependencies"), std::string::npos);
  EXPECT_EQ(lines[1], "");
  std::vector<std::string> entries(lines.begin() + 2, lines.end());
  // std::string compares by byte, so capitals sort before small letters.
  EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << testing::PrintToString(entries);
  for (const auto& entry : entries) {
    // "<expression> (<n>): <name>, <name>..." with n names.
    auto open = entry.find(" (");
    // For "MIT (2): fmt, spdlog" open is 3 and close is 6. The number is the one character from
    // index 5, and the names start at index 9; one comma plus one gives 2, which matches. A name
    // that held a comma would be counted twice.
    auto close = entry.find("): ");
    ASSERT_NE(open, std::string::npos) << entry;
    ASSERT_NE(close, std::string::npos) << entry;
    // stoi throws when the parentheses do not start with a number, which also fails the test.
    int n = std::stoi(entry.substr(open + 2, close - open - 2));
    std::string names = entry.substr(close + 3);
    EXPECT_EQ(std::count(names.begin(), names.end(), ',') + 1, n) << entry;
  }
  // What src/CMakeLists.txt links.
  for (const char* library : {"boost", "fmt", "spdlog", "cli11", "openssl", "curl", "nghttp2", "argon2", "zlib"}) {
    EXPECT_NE(text.find(library), std::string_view::npos) << library;
  }
}

}  // namespace
}  // namespace tallowbrine
