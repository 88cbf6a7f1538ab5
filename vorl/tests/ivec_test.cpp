#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vorl/shared_bytes.h"

namespace vorl {
namespace {

SharedBytes of(std::initializer_list<std::uint8_t> bytes) {
  std::vector<std::uint8_t> v(bytes);
  return SharedBytes(std::span<const std::uint8_t>(v));
}

TEST(SharedBytes, FormBoundaryIsTwentyTwoBytes) {
  SharedBytes a(std::string(22, 'x'));
  SharedBytes b(std::string(23, 'x'));
  EXPECT_TRUE(a.is_inline());
  EXPECT_FALSE(b.is_inline());
  EXPECT_EQ(b.use_count(), 1u);
  EXPECT_EQ(a.size(), 22u);
  EXPECT_EQ(b.size(), 23u);
  EXPECT_LT(a, b);
  EXPECT_EQ(SharedBytes::from_slice_shared(a.bytes()), a);  // equal across forms
  EXPECT_NE(a, b);
}

TEST(SharedBytes, OrderIsBytewiseUnsignedShorterFirst) {
  std::vector<SharedBytes> ordered = {SharedBytes(), of({0x61}), of({0x61, 0x62}), of({0x62}), of({0x7f}),
                                      of({0xff})};
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      EXPECT_EQ(ordered[i] <=> ordered[j], i <=> j) << i << " vs " << j;
    }
  }
}

TEST(SharedBytes, JoinAndRebuild) {
  auto ab = of({1, 2});
  EXPECT_EQ(SharedBytes::join({}, ab.bytes()), ab);
  SharedBytes left(std::string(11, 'a'));
  SharedBytes right(std::string(12, 'b'));
  SharedBytes joined = SharedBytes::join(left.bytes(), right.bytes());
  EXPECT_FALSE(joined.is_inline());
  EXPECT_EQ(joined.to_string(), std::string(11, 'a') + std::string(12, 'b'));

  auto lead = of({9, 8});
  auto stored = of({7, 6});
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 0), of({9, 8, 7, 6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 1), of({8, 7, 6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 2), stored);
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 3), of({6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 9), SharedBytes());
}

TEST(SharedBytes, DebugText) {
  EXPECT_EQ(of({0, 10, 255}).debug(), "[0, 10, 255]");
  EXPECT_EQ(SharedBytes().debug(), "[]");
  EXPECT_EQ(SharedBytes("hi").debug(), "[104, 105]");
}

TEST(SharedBytes, CopiesShareOneBlock) {
  SharedBytes a(std::string(40, 'z'));
  {
    SharedBytes b = a;
    SharedBytes c;
    c = b;
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_EQ(b.data(), a.data());
    SharedBytes d = std::move(c);
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_TRUE(c.empty());
  }
  EXPECT_EQ(a.use_count(), 1u);
  a = a;  // self-assignment keeps the block
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(SharedBytesConcurrency, CountsStayExactUnderConcurrentCopies) {
  SharedBytes shared(std::string(100, 'q'));
  constexpr int kThreads = 8;
  constexpr int kCopies = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<SharedBytes> held;
      for (int i = 0; i < kCopies; ++i) {
        held.push_back(shared);
        if (held.size() > 16) held.erase(held.begin());
        ASSERT_EQ(held.back().as_string_view()[99], 'q');
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.use_count(), 1u);
}

}  // namespace
}  // namespace vorl
