/*
 * Exercises Storage against real databases: point reads and writes, compare-and-insert, neighbour
 * lookups, prefix scans, and the errors callers get when the disk fails. The tests on the
 * StorageTest fixture start from their own database, so keys such as "k" can recur between them.
 * The failure test builds a FaultyDb instead, and its steps depend on order: seed a key, fail
 * writes, heal, reopen, fail reads, heal, then read the key back. Results are checked in two
 * layers, ok() for the call itself and then an optional inside value() for whether a key was
 * found.
 */
#include "storage/vorl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "faulty_db.h"
#include "log_capture.h"
#include "temp_db.h"

namespace tallowbrine::storage {
namespace {

ByteVec bv(std::string_view s) { return ByteVec(s.begin(), s.end()); }
// Built from the vector's pointer and length, so the tests keep their vectors in named locals that
// outlive the call.
Bytes b(const ByteVec& v) { return Bytes(v.data(), v.size()); }

class StorageTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs on a database that did
  // not open.
  void SetUp() override { ASSERT_TRUE(db_.ok()); }
  const Storage& s() { return db_.storage(); }

  testing::TempDb db_{"storage_test"};
};

TEST_F(StorageTest, InsertGetRemove) {
  ByteVec k = bv("k"), v1 = bv("one"), v2 = bv(std::string(300, 'x'));
  auto r1 = s().insert(b(k), b(v1));
  ASSERT_TRUE(r1.ok());
  EXPECT_FALSE(r1.value().has_value());
  auto r2 = s().insert(b(k), b(v2));
  ASSERT_TRUE(r2.ok());
  // insert hands back the value it replaced, and an empty optional when the key was new.
  EXPECT_EQ(r2.value(), v1);
  auto r3 = s().remove(b(k));
  ASSERT_TRUE(r3.ok());
  EXPECT_EQ(r3.value(), v2);
  auto r4 = s().get(b(k));
  ASSERT_TRUE(r4.ok());
  EXPECT_FALSE(r4.value().has_value());
}

TEST_F(StorageTest, InsertCompareAgainstAbsence) {
  ByteVec k = bv("k"), v = bv("v"), w = bv("w");
  // A nullopt expectation means the key must be absent. The first call therefore succeeds, the
  // same call repeated is a mismatch, and the stored value stays v.
  EXPECT_TRUE(s().insert_compare(b(k), std::nullopt, b(v)).ok());
  auto again = s().insert_compare(b(k), std::nullopt, b(w));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kCompareMismatch);
  EXPECT_EQ(s().get(b(k)).value(), v);
  ByteVec absent = bv("absent");
  // The reverse case: expecting a value on a missing key is also a mismatch, not an insert.
  auto expected_missing = s().insert_compare(b(absent), b(v), b(w));
  ASSERT_FALSE(expected_missing.ok());
  EXPECT_EQ(expected_missing.error(), kCompareMismatch);
}

TEST_F(StorageTest, NeighboursAndScans) {
  // The 0xff keys sit at the edge of the "ab" prefix: they sort after "ab" but before "ac", so a
  // prefix's upper bound can't be found by merely appending one 0xff byte.
  for (const char* key : {"a", "ab", "ab\xff", "ab\xff\xff", "ac", "b"}) {
    ByteVec k = bv(key);
    ASSERT_TRUE(s().insert(b(k), b(k)).ok());
  }
  ByteVec a = bv("a"), b_ = bv("b"), ab = bv("ab");
  EXPECT_FALSE(s().get_lt(b(a)).value().has_value());
  EXPECT_FALSE(s().get_gt(b(b_)).value().has_value());
  EXPECT_EQ(s().get_lt(b(ab)).value()->first, a);
  EXPECT_EQ(s().get_gt(b(a)).value()->first, ab);

  struct Case {
    std::string start;
    std::size_t limit;
    std::size_t count;
  };
  // Start acts as a prefix. "ab" matches ab, ab ff and ab ff ff, giving 3, or 2 when the limit is
  // 2. The empty prefix matches all six keys, and "\xff" has no matches although no larger
  // one-byte prefix exists.
  for (const Case& c : {Case{"ab\xff\xff", 10, 1}, Case{"ab", 10, 3}, Case{"ab", 2, 2}, Case{"ab", 0, 0},
                        Case{"", 100, 6}, Case{"\xff", 10, 0}, Case{"zz", 10, 0}}) {
    // The end argument does not bound the scan: a range from "ab" to "unused" would also take in
    // "ac" and "b", making 5 instead of 3.
    ByteVec start = bv(c.start), end = bv("unused");
    auto pairs = s().scan(b(start), b(end), c.limit);
    ASSERT_TRUE(pairs.ok());
    EXPECT_EQ(pairs.value().size(), c.count) << c.start;
    for (std::size_t i = 1; i < pairs.value().size(); ++i) EXPECT_LT(pairs.value()[i - 1].first, pairs.value()[i].first);
  }
}

// The forms that copy less answer as the full ones do.
TEST_F(StorageTest, KeyOnlyAndSharedFormsAgreeWithTheFullOnes) {
  for (const char* key : {"a", "ab", "b"}) {
    ByteVec k = bv(key), v = bv(std::string(100, key[0]));
    ASSERT_TRUE(s().insert(b(k), b(v)).ok());
  }
  // The probes fall before, on, between and after the stored keys; "aa" for instance is absent,
  // with "a" below it and "ab" above.
  for (const char* probe : {"", "a", "aa", "ab", "b", "c"}) {
    SCOPED_TRACE(probe);
    ByteVec p = bv(probe);
    auto below = s().get_lt(b(p)).value();
    auto above = s().get_gt(b(p)).value();
    auto bytes_of_key = [](const std::optional<vorl::SharedBytes>& key) -> std::optional<ByteVec> {
      if (!key) return std::nullopt;
      return ByteVec(key->data(), key->data() + key->size());
    };
    EXPECT_EQ(bytes_of_key(s().key_below(b(p)).value()), below ? std::optional<ByteVec>(below->first) : std::nullopt);
    EXPECT_EQ(bytes_of_key(s().key_above(b(p)).value()), above ? std::optional<ByteVec>(above->first) : std::nullopt);
    EXPECT_EQ(s().contains(b(p)).value(), s().get(b(p)).value().has_value());
  }

  // A string handed to insert_compare is stored as it is: the tree shares its block.
  ByteVec big_key = bv("big");
  vorl::SharedBytes value(std::string(1000, 'v'));
  ASSERT_TRUE(s().insert_compare(b(big_key), std::nullopt, value).ok());
  EXPECT_GT(value.use_count(), 1u);
  auto again = s().insert_compare(b(big_key), std::nullopt, vorl::SharedBytes("other"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kCompareMismatch);
  // take hands back that very block; a second take finds nothing.
  auto taken = s().take(b(big_key)).value();
  ASSERT_TRUE(taken.has_value());
  // Comparing addresses rather than contents is what rules out a copy. The local value still holds
  // the block, so its address cannot have been freed and reused.
  EXPECT_EQ(taken->data(), value.data());
  EXPECT_FALSE(s().take(b(big_key)).value().has_value());
  EXPECT_FALSE(s().get(b(big_key)).value().has_value());
}

// Callers learn only the fixed text; the engine's own error reaches the operator once, in its
// debug form, where it is turned into that text.
TEST(StorageFailures, EachFailureIsItsFixedTextAndOneLogLineWithTheEngineError) {
  testing::FaultyDb db;
  ASSERT_TRUE(db.ok());
  const ByteVec k = bv("k"), v = bv("v"), w = bv("w");
  ASSERT_TRUE(db.storage().insert(b(k), b(v)).ok());
  using Op = std::function<std::optional<std::string_view>(const Storage&)>;
  // Success becomes nullopt, which never equals a fixed text, so an operation that wrongly
  // succeeds fails the check. The returned view outlives the result, so the error text must not be
  // owned by it.
  auto error_of = [](const auto& result) -> std::optional<std::string_view> {
    if (result.ok()) return std::nullopt;
    return result.error();
  };
  struct Case {
    const char* name;
    // Takes the Storage as an argument, so check fetches it anew for each case, including after
    // reopen.
    Op op;
    std::string_view text;
  };
  // The order matters: insert tries to write w, and insert_compare then expects v. Had the failed
  // insert taken effect, the answer would be a mismatch instead of kInsertCompareFailed.
  const Case writes[] = {
      {"insert", [&](const Storage& s) { return error_of(s.insert(b(k), b(w))); }, kInsertFailed},
      {"insert_compare", [&](const Storage& s) { return error_of(s.insert_compare(b(k), b(v), std::nullopt)); },
       kInsertCompareFailed},
      {"remove", [&](const Storage& s) { return error_of(s.remove(b(k))); }, kRemoveFailed},
      {"take", [&](const Storage& s) { return error_of(s.take(b(k))); }, kRemoveFailed},
      {"insert_compare of a string",
       [&](const Storage& s) { return error_of(s.insert_compare(b(w), std::nullopt, vorl::SharedBytes("w"))); },
       kInsertCompareFailed},
  };
  const Case reads[] = {
      {"get", [&](const Storage& s) { return error_of(s.get(b(k))); }, kGetFailed},
      {"get_lt", [&](const Storage& s) { return error_of(s.get_lt(b(k))); }, kGetLtFailed},
      {"get_gt", [&](const Storage& s) { return error_of(s.get_gt(b(k))); }, kGetGtFailed},
      {"contains", [&](const Storage& s) { return error_of(s.contains(b(k))); }, kGetFailed},
      {"key_below", [&](const Storage& s) { return error_of(s.key_below(b(k))); }, kGetLtFailed},
      {"key_above", [&](const Storage& s) { return error_of(s.key_above(b(k))); }, kGetGtFailed},
      {"scan", [&](const Storage& s) { return error_of(s.scan(b(k), b(k), 10)); }, kScanFailed},
  };
  auto check = [&](const Case& c, std::string_view cause) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log;
    EXPECT_EQ(c.op(db.storage()), c.text);
    const auto records = log.records();
    // Fatal because records[0] is read below. It leaves only this lambda, so the remaining cases
    // still run.
    ASSERT_EQ(records.size(), 1u) << log.all();
    EXPECT_EQ(records[0].level, vorl::log::Level::Error);
    EXPECT_EQ(records[0].target, "tallowbrine::storage::vorl");
    EXPECT_TRUE(records[0].message.starts_with(std::string(c.text) + ": Io(")) << records[0].message;
    EXPECT_NE(records[0].message.find(cause), std::string::npos) << records[0].message;
  };
  db.fail_writes();
  for (const Case& c : writes) check(c, "No space left on device");
  db.heal();
  db.reopen();  // every page waits on disk
  db.fail_reads();
  for (const Case& c : reads) check(c, "Input/output error");
  db.heal();
  // The value is still v after the failed insert, remove and take, so none of them left a partial
  // effect behind.
  EXPECT_EQ(db.storage().get(b(k)).value(), v);
}

// Callers pass large limits for short lists: the scan reserves no room up front.
TEST_F(StorageTest, ScanWithTheLargestLimitReservesNothingUpFront) {
  ByteVec a = bv("a1"), start = bv("a");
  ASSERT_TRUE(s().insert(b(a), b(a)).ok());
  // Reserving room for this many pairs would throw, so a scan that sized its result by the limit
  // could not return here.
  auto pairs = s().scan(b(start), b(start), std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(pairs.ok());
  EXPECT_EQ(pairs.value().size(), 1u);
}

}  // namespace
}  // namespace tallowbrine::storage
