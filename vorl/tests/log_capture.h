#pragma once
// Test helper: records what the engine logs while it lives, then restores the default sink
// and the error-only level.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/log.h"

namespace vorl::testing {

class LogCapture {
 public:
  LogCapture() {
    log::set_max_level(log::Level::Trace);
    log::set_sink([this](log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(level)) + " " + std::string(target) + ": " + std::string(message));
    });
  }
  ~LogCapture() {
    log::set_sink({});
    log::set_max_level(log::Level::Error);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines as "LEVEL target: message".
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  int count_starting_with(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& line : lines_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorl::testing
