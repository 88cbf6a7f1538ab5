#pragma once
// Storage: the one road from the relay's own code to the database. Every operation acts on
// the database's default tree, takes byte keys and values, hands back fresh copies, and
// reports an engine failure as a fixed text of its own (the engine's error never leaves; it
// is logged at error level, in its debug form, under "tallowbrine::storage::vorl").
//
// The engine calls are synchronous and never suspend, so the operations are plain calls:
// each runs on the calling worker thread, including a write's repeated attempts after lost
// races. Any number of tasks may call them at once; the engine keeps each atomic.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "result/expected.h"
#include "vorl/db.h"

namespace tallowbrine::storage {

using Bytes = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;
using Pair = std::pair<ByteVec, ByteVec>;

// Keys and values are often texts: views of the same bytes, no copy.
inline Bytes bytes_of(std::string_view text) noexcept {
  return Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
inline std::string_view text_of(const ByteVec& bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A failure is one of the fixed texts below.
template <typename T>
using StorageResult = Expected<T, std::string_view>;

inline constexpr std::string_view kInsertFailed = "Failed to insert in vorl";
inline constexpr std::string_view kInsertCompareFailed = "Failed to insert_compare in vorl";
inline constexpr std::string_view kCompareMismatch = "There was a previous value while inserting with compare";
inline constexpr std::string_view kGetLtFailed = "Failed to get_lt in vorl";
inline constexpr std::string_view kGetGtFailed = "Failed to get_gt in vorl";
inline constexpr std::string_view kGetFailed = "Failed to get in vorl";
inline constexpr std::string_view kRemoveFailed = "Failed to remove in vorl";
inline constexpr std::string_view kScanFailed = "Some sort of scan error";

class Storage {
 public:
  explicit Storage(vorl::Db db) : db_(std::move(db)) {}

  // Stores `value` under `key`; the value the key held before, or none.
  StorageResult<std::optional<ByteVec>> insert(Bytes key, Bytes value) const;
  // Replaces the key's value by `proposed` when the current one equals `expected` (none:
  // absent); a `proposed` of none removes the key. Any mismatch is kCompareMismatch.
  StorageResult<void> insert_compare(Bytes key, std::optional<Bytes> expected, std::optional<Bytes> proposed) const;
  // The same with the new value as the engine's own string, which the tree keeps as it is:
  // a large message is stored without a copy of its bytes.
  StorageResult<void> insert_compare(Bytes key, std::optional<Bytes> expected, vorl::SharedBytes proposed) const;
  // The pair with the greatest key strictly below `key`, or none.
  StorageResult<std::optional<Pair>> get_lt(Bytes key) const;
  // The pair with the smallest key strictly above `key`, or none.
  StorageResult<std::optional<Pair>> get_gt(Bytes key) const;
  // The keys alone of get_lt and get_gt: the value is neither copied nor handed back (a
  // caller that needs only where a range ends should not pay for a message's bytes), and
  // the key is the engine's own string, not a copy.
  StorageResult<std::optional<vorl::SharedBytes>> key_below(Bytes key) const;
  StorageResult<std::optional<vorl::SharedBytes>> key_above(Bytes key) const;
  StorageResult<std::optional<ByteVec>> get(Bytes key) const;
  // Whether `key` holds a value; a get that copies nothing (fails as get does).
  StorageResult<bool> contains(Bytes key) const;
  // Removes `key`; the value it held, or none.
  StorageResult<std::optional<ByteVec>> remove(Bytes key) const;
  // The same, handing back the stored value itself rather than a copy: a message being
  // taken leaves the database, and its bytes go out as they are, however large.
  StorageResult<std::optional<vorl::SharedBytes>> take(Bytes key) const;
  // Removes the pair with the smallest key strictly between `after` and `before` and hands
  // back its key and stored value, or none when there is none; in one descent where the
  // pair shares a leaf with `after`. Of concurrent calls, each pair goes to one. A failure
  // removed nothing and is not logged: the caller is to retry it as key_above and take.
  StorageResult<std::optional<vorl::KeyValue>> take_first_between(Bytes after, Bytes before) const;
  // The entries whose keys begin with `start`, ascending, at most `limit`. `end` is
  // accepted and not used: the range comes from the start key alone.
  StorageResult<std::vector<Pair>> scan(Bytes start, Bytes end, std::size_t limit) const;

  const vorl::Db& db() const noexcept { return db_; }

 private:
  vorl::Db db_;
};

}  // namespace tallowbrine::storage
