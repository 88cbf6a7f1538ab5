#pragma once
// Every record the log facade lets through up to `most_verbose` (info by default), for the capture's
// lifetime; then the previous level and the default sink are back.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorl/log.h"

namespace tallowbrine::testing {

class LogCapture {
 public:
  struct Record {
    vorl::log::Level level;
    std::string target;
    std::string message;
  };
  explicit LogCapture(vorl::log::Level most_verbose = vorl::log::Level::Info) : previous_(vorl::log::max_level()) {
    vorl::log::set_sink([this](vorl::log::Level level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mutex_);
      records_.push_back({level, std::string(target), std::string(message)});
    });
    vorl::log::set_max_level(most_verbose);
  }
  ~LogCapture() {
    vorl::log::set_max_level(previous_);
    vorl::log::set_sink({});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }
  // The messages of one target, in order.
  std::vector<std::string> messages_of(std::string_view target) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (r.target == target) out.push_back(r.message);
    }
    return out;
  }
  std::string all() const {
    std::string out;
    for (const auto& r : records()) out += r.message + "\n";
    return out;
  }

 private:
  vorl::log::Level previous_;
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace tallowbrine::testing
