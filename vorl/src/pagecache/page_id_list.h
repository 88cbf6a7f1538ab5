#pragma once
// PageIdList: the page ids an operation read or wrote, kept without allocating: a single-key
// operation notes one or two, and a heap list made and freed for them cost more than the
// read itself.
#include <array>
#include <cstddef>
#include <vector>

#include "vorl/types.h"

namespace vorl {

class PageIdList {
 public:
  void push_back(PageId pid) {
    if (size_ < kInline) {
      inline_[size_++] = pid;
      return;
    }
    more_.push_back(pid);
    ++size_;
  }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  PageId operator[](std::size_t i) const noexcept { return i < kInline ? inline_[i] : more_[i - kInline]; }

 private:
  static constexpr std::size_t kInline = 4;
  std::array<PageId, kInline> inline_{};
  std::vector<PageId> more_;
  std::size_t size_ = 0;
};

}  // namespace vorl
