#pragma once
// A broken invariant ("fatal error") throws Fatal. It is caught only at a thread or task
// boundary, where its text goes to standard error and that thread or task ends.
#include <exception>
#include <string>

namespace vorl {

class Fatal : public std::exception {
 public:
  explicit Fatal(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

[[noreturn]] void fatal(std::string text);

}  // namespace vorl
