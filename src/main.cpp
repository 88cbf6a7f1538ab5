// The process entry: the runtime, the start-up body on the main thread, the exit code.
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "async_main.h"
#include "runtime/runtime.h"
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
  int code;
  try {
    code = runtime->block_on(tallowbrine::async_main(runtime->executor(), database));
  } catch (const vorl::Fatal& fatal) {
    report(fatal.text());
    code = tallowbrine::kExitFatal;
  } catch (const std::exception& e) {
    report(std::string("A fatal error ended the start-up: ") + e.what());
    code = tallowbrine::kExitFatal;
  }
  // The tasks still alive are destroyed with the runtime; with them go the last copies of
  // the shared state, and releasing the database flushes its log before the process ends.
  runtime->shutdown();
  runtime.reset();
  // What was acknowledged is made durable even when a copy outlived the runtime.
  if (database) {
    vorl::Result<std::uint64_t> flushed = database->flush();
    if (!flushed) report("Failed to flush the database: " + flushed.error().debug());
    database.reset();
  }
  return code;
}
