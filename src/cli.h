#pragma once
// The process's command line: options with environment fallbacks, read once at start.
//
// A value given on the command line wins over its environment variable, which wins over
// the default (only `file` has one). A variable set to the empty text counts as given.
// Help and version end the process with code 0, the licence listing with code 0, and
// every usage error (unknown option, missing value, a bind value that is not UTF-8, ...)
// with code 2.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result/expected.h"

namespace tallowbrine::cli {

// The version is set once, in the build (the project version in CMakeLists.txt).
inline constexpr std::string_view kVersion = TALLOWBRINE_VERSION;
inline constexpr std::string_view kDefaultFile = "tallowbrine.db";

struct CommandLine {
  std::optional<std::string> http_bind;
  std::optional<std::string> admin_bind;
  std::filesystem::path file;
  bool operator==(const CommandLine&) const = default;
};

// How parsing ends the process instead: the exit code and what goes to each stream.
struct CommandLineExit {
  int code;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<CommandLine, CommandLineExit>;

// The environment as the parser sees it: the value of a variable, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The program as invoked (a lossy UTF-8 form of the first argument), or "tallowbrine"
// when there is none.
std::string program_name_of(const std::vector<std::string>& args);

// The arguments after the program (the first one) in the one form CLI11 reads as we mean
// them: every option that takes a value (-p/--http-bind, -a/--admin-bind, -f/--file) as its
// long name followed by its value, whether given as "-p x", "--http-bind x", "-p=x" or
// "--http-bind=x"; everything else unchanged, in order, and everything from "--" on as it is.
// The value after a separate option is the next argument, a lone "-" included; when there is
// none, or it begins with '-', fails with "a value is required for '--http-bind <TEXT>' but
// none was supplied" (<PATH> for --file).
Expected<std::vector<std::string>, std::string> normalise_arguments(const std::vector<std::string>& args);

// Parses `args` (the first one the program) against the definition, reading the option
// variables through `env`.
ParseOutcome parse_command_line_from(const std::vector<std::string>& args, const EnvLookup& env);

// The process's own program name, computed once from its first argument.
const std::string& program_name();

// Parses the process's arguments and environment; writes the output and exits when the
// outcome says so.
CommandLine parse_command_line();

}  // namespace tallowbrine::cli
