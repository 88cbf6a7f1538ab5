/*
 * Turns calls on the engine's default tree into results that carry either plain data or a fixed
 * failure text. An operation makes its engine call, sends an error through `failed`, which logs
 * the cause and passes on only the text, and otherwise converts what was found. Most conversions
 * copy the bytes into vectors the caller owns; the variants that return the engine's own strings
 * move them out of the result instead. No state is kept here besides the database handle, so
 * atomicity rests on the single engine calls.
 */
#include "storage/vorl.h"

#include "logging.h"

namespace tallowbrine::storage {

namespace {

constexpr const char* kTarget = "tallowbrine::storage::vorl";

// The fixed text is all the callers get; the engine's own error, the cause an operator needs
// (an I/O error, a corruption), is logged here, once.
Unexpected<std::string_view> failed(std::string_view text, const vorl::DbError& error) {
  TB_ERROR(kTarget, "{}: {}", text, error.debug());
  // The result carries `text` as a view, so it has to be one of the constants, which live as long
  // as the process, and not a temporary string.
  return unexpected(text);
}

ByteVec copy_out(const vorl::SharedBytes& bytes) { return ByteVec(bytes.data(), bytes.data() + bytes.size()); }

// None stays none: a missing key remains distinct from a key with an empty value, which gives an
// empty vector.
std::optional<ByteVec> copy_out(const std::optional<vorl::SharedBytes>& bytes) {
  if (!bytes) return std::nullopt;
  return copy_out(*bytes);
}

std::optional<Pair> copy_out(const std::optional<vorl::KeyValue>& pair) {
  if (!pair) return std::nullopt;
  return Pair{copy_out(pair->first), copy_out(pair->second)};
}

// Both forms of insert_compare end here. A mismatch is an ordinary answer of the comparison, so it
// is returned without a log line; callers tell it from an engine failure by the text.
StorageResult<void> compared(const vorl::Result<vorl::CasOutcome>& outcome) {
  if (!outcome.ok()) return failed(kInsertCompareFailed, outcome.error());
  if (std::holds_alternative<vorl::CasMismatch>(outcome.value())) return unexpected(kCompareMismatch);
  return {};
}

}  // namespace

StorageResult<std::optional<ByteVec>> Storage::insert(Bytes key, Bytes value) const {
  auto previous = db_.default_tree().insert(key, value);
  if (!previous.ok()) return failed(kInsertFailed, previous.error());
  return copy_out(previous.value());
}

StorageResult<void> Storage::insert_compare(Bytes key, std::optional<Bytes> expected,
                                            std::optional<Bytes> proposed) const {
  return compared(db_.default_tree().cas(key, expected, proposed));
}

StorageResult<void> Storage::insert_compare(Bytes key, std::optional<Bytes> expected,
                                            vorl::SharedBytes proposed) const {
  return compared(db_.default_tree().cas(key, expected, std::move(proposed)));
}

StorageResult<std::optional<Pair>> Storage::get_lt(Bytes key) const {
  auto found = db_.default_tree().get_lt(key);
  if (!found.ok()) return failed(kGetLtFailed, found.error());
  return copy_out(found.value());
}

StorageResult<std::optional<Pair>> Storage::get_gt(Bytes key) const {
  auto found = db_.default_tree().first_after(key);
  if (!found.ok()) return failed(kGetGtFailed, found.error());
  return copy_out(found.value());
}

namespace {

// Takes the result by value so that the key can be moved out of it; the value half of the pair is
// released with `found`, its bytes never copied.
StorageResult<std::optional<vorl::SharedBytes>> key_of(vorl::Result<std::optional<vorl::KeyValue>> found,
                                                       std::string_view failure) {
  if (!found.ok()) return failed(failure, found.error());
  // A success holding none, not a failure: there is no key on that side.
  if (!found.value()) return std::optional<vorl::SharedBytes>();
  return std::optional<vorl::SharedBytes>(std::move(found.value()->first));
}

}  // namespace

StorageResult<std::optional<vorl::SharedBytes>> Storage::key_below(Bytes key) const {
  return key_of(db_.default_tree().get_lt(key), kGetLtFailed);
}

StorageResult<std::optional<vorl::SharedBytes>> Storage::key_above(Bytes key) const {
  return key_of(db_.default_tree().first_after(key), kGetGtFailed);
}

StorageResult<std::optional<ByteVec>> Storage::get(Bytes key) const {
  auto found = db_.default_tree().get(key);
  if (!found.ok()) return failed(kGetFailed, found.error());
  return copy_out(found.value());
}

StorageResult<bool> Storage::contains(Bytes key) const {
  auto found = db_.default_tree().get(key);
  if (!found.ok()) return failed(kGetFailed, found.error());
  // Tests presence, not content, so a key that holds an empty value counts as contained.
  return found.value().has_value();
}

StorageResult<std::optional<ByteVec>> Storage::remove(Bytes key) const {
  auto previous = db_.default_tree().remove(key);
  if (!previous.ok()) return failed(kRemoveFailed, previous.error());
  return copy_out(previous.value());
}

StorageResult<std::optional<vorl::SharedBytes>> Storage::take(Bytes key) const {
  auto previous = db_.default_tree().remove(key);
  if (!previous.ok()) return failed(kRemoveFailed, previous.error());
  // Moved out of the local result, so the removed value reaches the caller without passing through
  // copy_out.
  return std::move(previous).value();
}

StorageResult<std::optional<vorl::KeyValue>> Storage::take_first_between(Bytes after, Bytes before) const {
  auto taken = db_.default_tree().take_first_between(after, before);
  // Not logged: the caller goes on to the read and the removal, and the one that fails
  // logs its failure, once.
  if (!taken.ok()) return unexpected(std::string_view(kRemoveFailed));
  return std::move(taken).value();
}

StorageResult<std::vector<Pair>> Storage::scan(Bytes start, Bytes /*end*/, std::size_t limit) const {
  // No room is reserved for `limit` up front: callers pass large limits for short lists.
  std::vector<Pair> pairs;
  if (limit == 0) return pairs;
  vorl::RangeIter iter = db_.default_tree().prefix_range(start);
  // The size is tested before the iterator is advanced: with limit 2 and three matching entries,
  // the loop ends after the second push and the third is never asked for.
  while (pairs.size() < limit) {
    auto step = iter.next();
    // A failure midway drops the pairs gathered so far, so a caller never takes a partial list for
    // a full one.
    if (!step.ok()) return failed(kScanFailed, step.error());
    // An empty step marks the end of the prefix range.
    if (!step.value()) break;
    pairs.push_back(Pair{copy_out(step.value()->first), copy_out(step.value()->second)});
  }
  return pairs;
}

}  // namespace tallowbrine::storage
