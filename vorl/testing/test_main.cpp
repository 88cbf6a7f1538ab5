// The main of every test executable. An executable holds the tests of a whole folder (one
// link instead of one per file), yet each source file still runs in a process of its own,
// as if it were an executable of its own: tests that share process-wide state (the worker
// pool, the log sink) cannot see another file's leftovers.
//
//   --tb_file=NAME_test.cpp   run only the tests defined in that file
//   --tb_suites=plain         of those, every suite except the `*Concurrency` ones
//   --tb_suites=concurrency   of those, only the `*Concurrency` suites (run under TSan)
//
// A selection that holds no test fails: an entry that runs nothing would hide a misspelt
// suite or file name. Without --tb_file the executable behaves as plain GoogleTest.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileFlag = "--tb_file=";
constexpr std::string_view kSuitesFlag = "--tb_suites=";
constexpr std::string_view kConcurrencySuffix = "Concurrency";

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// True when `path` names the file `file` (compared after the last '/').
bool is_file(std::string_view path, std::string_view file) {
  auto slash = path.rfind('/');
  return (slash == std::string_view::npos ? path : path.substr(slash + 1)) == file;
}

// A parameterised suite is named "Instantiation/Suite"; the suite's own name decides.
bool is_concurrency_suite(std::string_view suite) {
  return ends_with(suite, kConcurrencySuffix);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);

  std::string file;
  std::string suites;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFileFlag)) {
      file = arg.substr(kFileFlag.size());
    } else if (arg.starts_with(kSuitesFlag)) {
      suites = arg.substr(kSuitesFlag.size());
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  if (file.empty() && suites.empty()) return RUN_ALL_TESTS();
  if (file.empty() || (suites != "plain" && suites != "concurrency")) {
    std::fprintf(stderr, "--tb_file=NAME and --tb_suites=plain|concurrency go together\n");
    return 2;
  }

  const bool want_concurrency = suites == "concurrency";
  std::string filter;
  int selected = 0;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *unit.GetTestSuite(s);
    if (is_concurrency_suite(suite.name()) != want_concurrency) continue;
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& info = *suite.GetTestInfo(t);
      if (!is_file(info.file(), file)) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(info.test_suite_name()) + "." + info.name();
      ++selected;
    }
  }
  if (selected == 0) {
    std::fprintf(stderr, "no %s test is defined in %s\n", want_concurrency ? "concurrency" : "plain",
                 file.c_str());
    return 1;
  }
  GTEST_FLAG_SET(filter, filter);
  return RUN_ALL_TESTS();
}
