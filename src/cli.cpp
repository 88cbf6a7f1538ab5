/*
 * Turns the process's arguments and environment into a CommandLine, or into an exit code with the
 * texts to print. The arguments are first rewritten by normalise_arguments and then parsed by
 * CLI11; an option not given there falls back to its environment variable, and only after that is
 * the licence flag honoured. The parsing itself neither prints nor exits: parse_command_line does
 * both, from the CommandLineExit it gets back. The three OptionDef constants drive the rewriting,
 * the CLI11 set-up and the fallback alike.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "text/utf8.h"
#include "license.h"

namespace tallowbrine::cli {

namespace {

// `names` must begin with the short form, as in "-p,--http-bind", because normalise_arguments
// takes the letter at index 1. `long_name` must repeat the long form, since the rewritten
// arguments use it.
struct OptionDef {
  const char* names;
  const char* long_name;
  const char* env;
  const char* help;
  bool text;  // a text value must be UTF-8; a path need not be
};

constexpr OptionDef kHttpBind{"-p,--http-bind", "http-bind", "TALLOWBRINE_HTTP_BIND",
                              "Sets the HTTP bind address. Setting to a non-zero value will enable HTTP.", true};
constexpr OptionDef kAdminBind{
    "-a,--admin-bind", "admin-bind", "TALLOWBRINE_ADMIN_BIND",
    "Sets the admin API bind address. Setting to a non-zero value will enable the admin interface.", true};
constexpr OptionDef kFile{"-f,--file", "file", "TALLOWBRINE_FILE", "Sets the location the storage engine will use.",
                          false};

constexpr std::string_view kAbout =
    "TallowBrine: messages kept in brine until somebody takes them.\n"
    "A message relay with a focus on streaming.";

constexpr std::string_view kAfterHelp =
    "More help: the README.md of the TallowBrine sources.\n"
    "Bugs: report them on the TallowBrine issue tracker.\n"
    "Discussions: on the TallowBrine discussion board.\n"
    "Chat: join the TallowBrine chat server.";

std::string usage_line(const std::string& name) { return fmt::format("Usage: {} [OPTIONS]", name); }

CommandLineExit usage_error(const std::string& name, std::string_view message) {
  return CommandLineExit{
      2, "", fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", message, usage_line(name))};
}

}  // namespace

std::string program_name_of(const std::vector<std::string>& args) {
  if (args.empty()) return "tallowbrine";
  return utf8_lossy(args.front());
}

Expected<std::vector<std::string>, std::string> normalise_arguments(const std::vector<std::string>& args) {
  // CLI11 alone would take "-p=x" as "=x", a following option as the value ("-a --license"),
  // and "--name=" as a missing value.
  std::vector<std::string> normal;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      normal.insert(normal.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    const OptionDef* takes_value = nullptr;
    std::optional<std::string> attached;
    for (const OptionDef* def : {&kHttpBind, &kAdminBind, &kFile}) {
      std::string short_name = fmt::format("-{}", def->names[1]);
      std::string long_name = fmt::format("--{}", def->long_name);
      if (arg == short_name || arg == long_name) {
        takes_value = def;
      } else if (arg.rfind(short_name + "=", 0) == 0 || arg.rfind(long_name + "=", 0) == 0) {
        takes_value = def;
        // Splits at the first '=' only: "-p=a=b" gives "a=b", and "--file=" gives an empty text
        // that still counts as a value.
        attached = arg.substr(arg.find('=') + 1);
      }
      if (takes_value) break;
    }
    // Flags, unknown options and forms such as "-px" match no definition and are left for CLI11 to
    // accept or refuse.
    if (!takes_value) {
      normal.push_back(arg);
      continue;
    }
    normal.push_back(fmt::format("--{}", takes_value->long_name));
    if (attached) {
      normal.push_back(std::move(*attached));
      continue;
    }
    // A lone "-" is a value; anything else beginning with '-' is an option.
    if (i + 1 == args.size() || (args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
      return unexpected(fmt::format("a value is required for '--{} <{}>' but none was supplied",
                                    takes_value->long_name, takes_value->text ? "TEXT" : "PATH"));
    }
    // Steps over the value as well, so that the loop does not examine it as an argument of its
    // own.
    normal.push_back(args[++i]);
  }
  return normal;
}

ParseOutcome parse_command_line_from(const std::vector<std::string>& args, const EnvLookup& env) {
  const std::string name = program_name_of(args);
  CLI::App app(std::string(kAbout), name);
  app.footer(std::string(kAfterHelp));
  app.set_version_flag("-V,--version", fmt::format("{} {}", name, kVersion), "Print version");
  app.set_help_flag("-h,--help", "Print help");

  // Environment fallbacks are applied below, not by CLI11: it skips variables set to the
  // empty text, and reading them through `env` keeps the parse testable.
  struct Bound {
    const OptionDef* def;
    CLI::Option* option;
    std::string value;
  };
  std::vector<Bound> bound;
  // CLI11 keeps a reference to each `value`, so the elements must not move. A reallocation would
  // leave it writing to freed memory; the capacity must cover every option added in the loop.
  bound.reserve(3);
  for (const OptionDef* def : {&kHttpBind, &kAdminBind, &kFile}) {
    bound.push_back(Bound{def, nullptr, {}});
    auto* option = app.add_option(def->names, bound.back().value, def->help);
    std::string opts = def->text ? "TEXT" : "PATH";
    if (def == &kFile) opts += fmt::format(" [default: {}]", kDefaultFile);
    opts += fmt::format(" [env: {}]", def->env);
    option->option_text(opts);
    bound.back().option = option;
  }
  bool license = false;
  // Without the override, "--license=false" is a usage error.
  app.add_flag("--license", license, "Prints the license information")->disable_flag_override();

  // CLI11 takes the arguments without the program, last one first.
  auto normal = normalise_arguments(args);
  if (!normal) return usage_error(name, normal.error());
  std::vector<std::string> reversed(normal->rbegin(), normal->rend());
  // CallForHelp and CallForVersion derive from ParseError, so their handlers must come first;
  // otherwise a request for help would end with code 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& version) {
    return CommandLineExit{0, std::string(version.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return usage_error(name, e.what());
  }

  // Filled in the order of the loop above: 0 is the HTTP address, 1 the admin address and 2 the
  // file. The assignments to `line` rely on it.
  std::optional<std::string> values[3];
  for (std::size_t i = 0; i < bound.size(); ++i) {
    const Bound& b = bound[i];
    // The count, not the text, tells whether the option was given, so an empty value on the
    // command line still wins over the variable.
    if (b.option->count() > 0) {
      values[i] = b.value;
    } else if (auto from_env = env(b.def->env)) {
      values[i] = std::move(*from_env);
    }
    // Runs for values from either source, so a malformed variable is refused just as a malformed
    // argument is.
    if (values[i] && b.def->text && !is_valid_utf8(*values[i])) {
      return usage_error(name, fmt::format("invalid UTF-8 was detected in the value of --{}", b.def->long_name));
    }
  }

  // Comes after the checks, so a bad option or bind value ends with code 2 even when --license is
  // present.
  if (license) return CommandLineExit{0, std::string(license_listing()), ""};

  CommandLine line;
  line.http_bind = std::move(values[0]);
  line.admin_bind = std::move(values[1]);
  // An empty text counts as given here too and yields an empty path, not the default.
  line.file = values[2] ? std::filesystem::path(*values[2]) : std::filesystem::path(std::string(kDefaultFile));
  return line;
}

namespace {

// If the file cannot be read the list is empty; the name then becomes "tallowbrine" and no option
// counts as given.
std::vector<std::string> process_arguments() {
  // Linux keeps the exact argument bytes, NUL-terminated, in /proc/self/cmdline.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Empty arguments are kept: the bytes "tallowbrine\0-f\0\0" give "tallowbrine", "-f" and "". The
  // NUL after the last argument starts no further one.
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

const std::string& program_name() {
  static const std::string name = program_name_of(process_arguments());
  return name;
}

// Returns only when there is a CommandLine; otherwise both streams are written and flushed before
// the process ends.
CommandLine parse_command_line() {
  ParseOutcome outcome = parse_command_line_from(process_arguments(), [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? std::optional<std::string>(value) : std::nullopt;
  });
  if (auto* line = std::get_if<CommandLine>(&outcome)) return std::move(*line);
  const auto& exit = std::get<CommandLineExit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.code);
}

}  // namespace tallowbrine::cli
