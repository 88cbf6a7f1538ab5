/*
 * Checks a byte string that holds up to 22 bytes inline and puts longer ones in a
 * reference-counted block. The tests build values on both sides of that limit, then compare
 * contents, order, form and use_count(), since equality and order must not depend on the form.
 * Copies and long slices add a handle to the same block, and unique_data() gives a writable
 * pointer to a block only while one handle exists. The last two tests repeat the counting with
 * eight threads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fatal_text.h"
#include "vorl/shared_bytes.h"

namespace vorl {
namespace {

// The vector gives the span contiguous storage and is destroyed on return, so callers rely on the
// result not pointing into it.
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
  // The 22 bytes of a are a prefix of b, so a sorts first although one is inline and the other is
  // in a block.
  EXPECT_LT(a, b);
  EXPECT_EQ(SharedBytes::from_slice_shared(a.bytes()), a);  // equal across forms
  EXPECT_NE(a, b);
}

TEST(SharedBytes, OrderIsBytewiseUnsignedShorterFirst) {
  // The list is already in the expected order, so comparing two indexes gives the expected result
  // for their elements. {0x61, 0x62} before {0x62} shows that length matters only when one string
  // is a prefix of the other, and {0x7f} before {0xff} fails if bytes are compared as signed.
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
  // Both halves fit inline, but 11 + 12 = 23 is one byte over the limit, so the join needs a
  // block.
  SharedBytes left(std::string(11, 'a'));
  SharedBytes right(std::string(12, 'b'));
  SharedBytes joined = SharedBytes::join(left.bytes(), right.bytes());
  EXPECT_FALSE(joined.is_inline());
  EXPECT_EQ(joined.to_string(), std::string(11, 'a') + std::string(12, 'b'));

  auto lead = of({9, 8});
  auto stored = of({7, 6});
  // The last argument is how many bytes to drop from the front of lead followed by stored, here 9
  // 8 7 6. Dropping 1 leaves 8 7 6, dropping 2 removes exactly lead, dropping 3 cuts into stored,
  // and a count beyond the total of 4 gives an empty string.
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 0), of({9, 8, 7, 6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 1), of({8, 7, 6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 2), stored);
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 3), of({6}));
  EXPECT_EQ(SharedBytes::rebuild_key_with_prefix(lead.bytes(), stored, 9), SharedBytes());
}

TEST(SharedBytes, DebugText) {
  // Bytes print as unsigned decimals, so 255 must not appear as -1, and text gets no special form.
  EXPECT_EQ(of({0, 10, 255}).debug(), "[0, 10, 255]");
  EXPECT_EQ(SharedBytes().debug(), "[]");
  EXPECT_EQ(SharedBytes("hi").debug(), "[104, 105]");
}

TEST(SharedBytes, WithSizeIsWrittenInPlaceUntilShared) {
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, SharedBytes::kInlineCapacity, std::size_t{23}, std::size_t{5000}}) {
    SCOPED_TRACE(size);
    SharedBytes s = SharedBytes::with_size(size);
    EXPECT_EQ(s.size(), size);
    EXPECT_EQ(s.is_inline(), size <= SharedBytes::kInlineCapacity);
    std::uint8_t* bytes = s.unique_data();
    // Even size 0 must give a non-null pointer, because a null result means that the bytes may not
    // be written.
    ASSERT_NE(bytes, nullptr);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>('a' + i % 26);
    std::string expected;
    for (std::size_t i = 0; i < size; ++i) expected += static_cast<char>('a' + i % 26);
    EXPECT_EQ(s.as_string_view(), expected);
    EXPECT_EQ(s, SharedBytes(expected));  // the same string as one made by copying
    SharedBytes copy = s;
    // An inline copy has its own bytes, so s stays writable; a block now has two handles, so the
    // pointer must be null.
    EXPECT_EQ(s.unique_data() == nullptr, !s.is_inline());  // a shared block is no longer written
  }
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
    // The move hands c's reference to d, so the count stays at 3 and c is left empty.
    EXPECT_EQ(a.use_count(), 3u);
    EXPECT_TRUE(c.empty());
  }
  EXPECT_EQ(a.use_count(), 1u);
  // The count is 1 here, so an assignment that released the old block before taking the new one
  // would free the bytes it is about to keep.
  a = a;  // self-assignment keeps the block
  EXPECT_EQ(a.use_count(), 1u);
}

TEST(SharedBytesSlice, CasesShareTheBlockOrGoInline) {
  std::string text;
  // The text repeats only after 90 characters, so a slice taken at a slightly wrong offset has
  // different contents.
  for (int i = 0; i < 100; ++i) text += static_cast<char>('!' + i % 90);
  const SharedBytes whole(text);
  struct Case {
    std::size_t offset, len;
    bool shares;  // a slice of whole's block, else an inline copy
  };
  // Length alone decides the form: 22 bytes at offset 78 are inline, while 23 at offset 77 share
  // the block, and both end exactly at 100. An empty slice at offset 100 is allowed.
  const Case cases[] = {
      {0, 0, false}, {0, 22, false}, {78, 22, false}, {100, 0, false},
      {0, 23, true}, {77, 23, true}, {1, 99, true}, {0, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "+" << c.len);
    const std::uint64_t before = whole.use_count();
    {
      SharedBytes part = whole.slice(c.offset, c.len);
      EXPECT_EQ(part.as_string_view(), std::string_view(text).substr(c.offset, c.len));
      EXPECT_EQ(part, SharedBytes(text.substr(c.offset, c.len)));  // equal across forms
      EXPECT_EQ(part.is_inline(), !c.shares);
      EXPECT_EQ(whole.use_count(), before + (c.shares ? 1 : 0));
      if (c.shares) {
        EXPECT_EQ(part.data(), whole.data() + c.offset);
      }
      SharedBytes again = part.slice(0, c.len);  // a slice of a slice is one of the block
      EXPECT_EQ(again, part);
      if (c.shares) {
        EXPECT_EQ(whole.use_count(), before + 2);
      }
    }
    EXPECT_EQ(whole.use_count(), before);
  }
  const SharedBytes small("abcdef");
  EXPECT_EQ(small.slice(2, 3), SharedBytes("cde"));
  // 90 + 11 = 101 passes the end by one byte. The next check starts at 7 in a string of 6, which
  // is fatal even for zero bytes.
  EXPECT_EQ(testing::fatal_text([&] { (void)whole.slice(90, 11); }),
            "slice of 11 bytes at 90 out of range for a byte string of length 100");
  EXPECT_EQ(testing::fatal_text([&] { (void)small.slice(7, 0); }),
            "slice of 0 bytes at 7 out of range for a byte string of length 6");
}

TEST(SharedBytesSlice, OutlivesEveryOtherHandleOfItsBlock) {
  SharedBytes tail;
  {
    SharedBytes block = SharedBytes::with_size(64);
    // Both writes must come before the slice, since taking it adds a second handle and
    // unique_data() then returns null.
    std::memset(block.unique_data(), 'x', 64);
    std::memset(block.unique_data() + 32, 'y', 32);
    tail = block.slice(32, 32);
    // A slice is a handle of the block: the block is shared now, so not written in place.
    EXPECT_EQ(block.unique_data(), nullptr);
    EXPECT_EQ(tail.unique_data(), nullptr);
  }
  // The last handle keeps the bytes (a freed block here is a use after free under ASan),
  // and being the only one, may write them.
  EXPECT_EQ(tail.as_string_view(), std::string(32, 'y'));
  EXPECT_EQ(tail.use_count(), 1u);
  ASSERT_NE(tail.unique_data(), nullptr);
  // The writable pointer starts at the slice's own first byte, 32 bytes into the block, not at the
  // start of the block.
  EXPECT_EQ(tail.unique_data(), tail.data());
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
        // Each thread keeps at most 16 copies, so increments and decrements of the one count
        // interleave across threads throughout the run.
        if (held.size() > 16) held.erase(held.begin());
        ASSERT_EQ(held.back().as_string_view()[99], 'q');
      }
    });
  }
  // Each thread's held copies are destroyed before its join returns, so only the original handle
  // remains when the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared.use_count(), 1u);
}

TEST(SharedBytesConcurrency, SlicesDroppedOnManyThreadsFreeTheBlockOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SharedBytes> parts;
    {
      // The block has 8 * 30 = 240 bytes. Each 30-byte slice is too long to be inline, so once
      // this scope ends the eight slices alone keep the block alive.
      SharedBytes block(std::string(kThreads * 30, static_cast<char>('a' + round % 26)));
      for (int t = 0; t < kThreads; ++t) parts.push_back(block.slice(static_cast<std::size_t>(t) * 30, 30));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The loop variable t changes while threads run, so it is captured by value. The vector is
      // shared by reference without a lock because each thread touches only its own element.
      threads.emplace_back([&parts, t, round] {
        // Moving the slice out makes the thread its owner, so the reference is dropped when the
        // lambda ends, and whichever thread finishes last frees the block.
        SharedBytes mine = std::move(parts[static_cast<std::size_t>(t)]);
        ASSERT_EQ(mine.as_string_view(), std::string(30, static_cast<char>('a' + round % 26)));
      });
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace vorl
