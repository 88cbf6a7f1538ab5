// The process entry: the runtime, the start-up body on the main thread, the exit code.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "async_main.h"
#include "runtime/runtime.h"
#include "runtime/signals.h"
#include "vorl/fatal.h"

namespace {

void report(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main() {
  // Exits with 101 itself on a bad worker count or when the runtime cannot be built.
  std::unique_ptr<tallowbrine::runtime::Runtime> runtime = tallowbrine::runtime::Runtime::from_environment();
  std::optional<vorl::Db> database;
  tallowbrine::ProcessEnd end;
  try {
    end = runtime->block_on(tallowbrine::async_main(runtime->executor(), database));
  } catch (const vorl::Fatal& fatal) {
    report(fatal.text());
    end.code = tallowbrine::kExitFatal;
  } catch (const std::exception& e) {
    report(std::string("A fatal error ended the start-up: ") + e.what());
    end.code = tallowbrine::kExitFatal;
  }
  tallowbrine::shut_down(std::move(runtime), std::move(database));
  // A supervisor sees the end that the signal would have given without the handler.
  if (end.signal != 0) tallowbrine::runtime::end_by_signal(end.signal);
  return end.code;
}
