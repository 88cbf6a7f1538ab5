/*
 * Converts a Snapshot to and from the bytes kept on disk and finds the snapshot files in a
 * database directory. Writing takes two passes: snapshot_serialized_size checks the entries and
 * adds up the length, then serialize_into fills a buffer of that size, to which
 * snapshot_file_encode appends the trailer. Reading goes the other way: snapshot_file_decode
 * compares the checksum before snapshot_deserialize parses the body. The listing and the choice of
 * the newest file work on names alone, so picking a file does not prove that it decodes.
 */
#include "pagecache/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/serialization.h"
#include "platform/crc32.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"
#include "vorl/log.h"

namespace vorl {

namespace {

constexpr const char* kTarget = "vorl::pagecache::snapshot";
// Fixed part of an entry: the version-count byte and the lsn.
constexpr std::size_t kEntryHead = 1 + 8;

// Additions wrap instead of overflowing: an lsn of i64::MAX or an offset of u64::MAX
// cannot occur in a log, and wrapping keeps the arithmetic defined.
std::int64_t encode_stable_lsn(std::optional<Lsn> lsn) {
  if (!lsn) return 0;
  // Only values from 0 up are shifted, which leaves code 0 free for "none": -1 stays -1, 0 becomes
  // 1 and 5 becomes 6.
  if (*lsn < 0) return *lsn;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(*lsn) + 1);
}

std::optional<Lsn> decode_stable_lsn(std::int64_t code) {
  if (code == 0) return std::nullopt;
  // Undoes the shift for positive codes only: 6 gives 5, 1 gives 0, and -1 stays -1.
  return code > 0 ? code - 1 : code;
}

// Has to count exactly what write_version emits, the 8 being the fixed-width lsn, since output
// buffers are sized from this sum.
std::size_t version_size(const VersionLocation& v) {
  return 8 + disk_ptr_serialized_size(v.pointer) + varint_size(v.size);
}

void write_version(const VersionLocation& v, ByteWriter& out) {
  out.i64_le(v.lsn);
  disk_ptr_serialize(v.pointer, out);
  out.varint(v.size);
}

// Reads the fields in the order write_version puts them; the first one that fails ends the read
// with its error.
Result<VersionLocation> read_version(ByteReader& in) {
  VORL_TRY_ASSIGN(Lsn lsn, in.i64_le());
  VORL_TRY_ASSIGN(DiskPtr pointer, disk_ptr_deserialize(in));
  VORL_TRY_ASSIGN(std::uint64_t size, in.varint());
  return VersionLocation{lsn, pointer, size};
}

// Runs in the sizing pass, before a buffer exists, so a state that cannot be recorded stops the
// process before a byte of it is written.
void check_writable(const PageState& state) {
  if (state.is<PageState::Uninitialized>()) fatal(fatal_texts::kTriedSerializeUninitialized + state.debug());
  if (const auto* present = state.get_if<PageState::Present>(); present && present->frags.size() > kMaxSnapshotFrags) {
    fatal(fatal_texts::kMoreThan255Frags);
  }
}

// Writes the body into `out`. Callers size `out` with snapshot_serialized_size first, which
// also rejects entries that cannot be written.
void serialize_into(const Snapshot& snapshot, ByteWriter& out) {
  out.i64_le(encode_stable_lsn(snapshot.stable_lsn));
  out.varint(snapshot.active_segment ? *snapshot.active_segment + 1 : 0);
  // An entry's position is its page id and no id is stored, so leaving one out would shift every
  // later page to a wrong id.
  for (const PageState& state : snapshot.pt) {
    if (const auto* present = state.get_if<PageState::Present>()) {
      // Cannot wrap: check_writable caps the fragments at 254, giving 255 at most. A lone base
      // writes 1, which keeps 0 free to mark a Free entry.
      out.u8(static_cast<std::uint8_t>(present->frags.size() + 1));
      write_version(present->base, out);
      for (const VersionLocation& frag : present->frags) write_version(frag, out);
    } else {
      // Dereferenced without a test because the sizing pass has already rejected Uninitialized,
      // the only other alternative.
      const auto& free = *state.get_if<PageState::Free>();
      out.u8(0);
      out.i64_le(free.lsn);
      disk_ptr_serialize(free.pointer, out);
    }
  }
}

}  // namespace

std::string VersionLocation::debug() const { return fmt::format("({}, {}, {})", lsn, pointer.debug(), size); }

// Also supplies the end of the fatal message in check_writable, so a change of wording here shows
// up there.
std::string PageState::debug() const {
  if (const auto* p = get_if<Present>()) {
    std::string out = "Present { base: " + p->base.debug() + ", frags: [";
    for (std::size_t i = 0; i < p->frags.size(); ++i) {
      if (i > 0) out += ", ";
      out += p->frags[i].debug();
    }
    return out + "] }";
  }
  if (const auto* f = get_if<Free>()) return fmt::format("Free({}, {})", f->lsn, f->pointer.debug());
  return "Uninitialized";
}

std::string Snapshot::debug() const {
  std::string out = "Snapshot { stable_lsn: ";
  out += stable_lsn ? fmt::format("Some({})", *stable_lsn) : std::string("None");
  out += ", active_segment: ";
  out += active_segment ? fmt::format("Some({})", *active_segment) : std::string("None");
  out += ", pt: [";
  for (std::size_t i = 0; i < pt.size(); ++i) {
    if (i > 0) out += ", ";
    out += pt[i].debug();
  }
  return out + "] }";
}

std::string snapshot_file_name(std::optional<Lsn> stable_lsn) {
  // No stable lsn and a stable lsn of 0 therefore share one file name.
  const auto value = static_cast<std::uint64_t>(stable_lsn.value_or(0));
  return fmt::format("{}{:016X}", kSnapshotPrefix, value);
}

std::size_t snapshot_serialized_size(const Snapshot& snapshot) {
  std::size_t total = 8 + varint_size(snapshot.active_segment ? *snapshot.active_segment + 1 : 0);
  for (const PageState& state : snapshot.pt) {
    check_writable(state);
    if (const auto* present = state.get_if<PageState::Present>()) {
      total += 1 + version_size(present->base);
      for (const VersionLocation& frag : present->frags) total += version_size(frag);
    } else {
      const auto& free = *state.get_if<PageState::Free>();
      total += kEntryHead + disk_ptr_serialized_size(free.pointer);
    }
  }
  return total;
}

std::vector<std::uint8_t> snapshot_serialize(const Snapshot& snapshot) {
  std::vector<std::uint8_t> body(snapshot_serialized_size(snapshot));
  ByteWriter out(body);
  serialize_into(snapshot, out);
  return body;
}

Result<Snapshot> snapshot_deserialize(std::span<const std::uint8_t> body) {
  ByteReader in(body);
  Snapshot snapshot;
  VORL_TRY_ASSIGN(std::int64_t lsn_code, in.i64_le());
  snapshot.stable_lsn = decode_stable_lsn(lsn_code);
  VORL_TRY_ASSIGN(std::uint64_t segment_code, in.varint());
  // A code of 1 means a segment at offset 0, which is distinct from having no active segment.
  if (segment_code != 0) snapshot.active_segment = segment_code - 1;

  // Each entry takes at least 11 bytes, so the table never outgrows the input.
  while (!in.empty()) {
    VORL_TRY_ASSIGN(std::uint8_t versions, in.u8());
    if (versions == 0) {
      VORL_TRY_ASSIGN(Lsn lsn, in.i64_le());
      VORL_TRY_ASSIGN(DiskPtr pointer, disk_ptr_deserialize(in));
      snapshot.pt.push_back(PageState::free(lsn, pointer));
      continue;
    }
    VORL_TRY_ASSIGN(VersionLocation base, read_version(in));
    std::vector<VersionLocation> frags;
    // The base counts as the first version, so a count of 3 reads two fragments. With the largest
    // count, 255, the loop stops when i reaches 255, before the byte could wrap.
    for (std::uint8_t i = 1; i < versions && !in.empty(); ++i) {
      VORL_TRY_ASSIGN(VersionLocation frag, read_version(in));
      frags.push_back(frag);
    }
    snapshot.pt.push_back(PageState::present(base, std::move(frags)));
  }
  return snapshot;
}

std::vector<std::uint8_t> snapshot_file_encode(const Snapshot& snapshot) {
  const std::size_t body_len = snapshot_serialized_size(snapshot);
  std::vector<std::uint8_t> file(body_len + kSnapshotTrailerLen);
  ByteWriter out(file);
  serialize_into(snapshot, out);
  out.u64_le(body_len);
  // Computed from the finished buffer, so it must follow serialize_into; it covers the body but
  // not the length field.
  out.u32_le(crc32(std::span<const std::uint8_t>(file).first(body_len)));
  return file;
}

Result<Snapshot> snapshot_file_decode(std::span<const std::uint8_t> file) {
  // Keeps the subtraction below from underflowing and leaves at least one body byte: 12 bytes are
  // refused, 13 go on to the checksum.
  if (file.size() < kSnapshotTrailerLen + 1) {
    VORL_WARN(kTarget, "empty/corrupt snapshot file found");
    return DbError::corruption();
  }
  const auto body = file.first(file.size() - kSnapshotTrailerLen);
  // The size check guarantees these four bytes, so value() has a result to return.
  const std::uint32_t stored = ByteReader(file.last(4)).u32_le().value();
  if (crc32(body) != stored) {
    VORL_WARN(kTarget, "corrupt snapshot file found, crc does not match expected");
    return DbError::corruption();
  }
  return snapshot_deserialize(body);
}

Result<std::vector<std::filesystem::path>> list_snapshot_files(io::FileSystem& fs,
                                                                const std::filesystem::path& db_dir) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::absolute(db_dir, ec);
  if (ec) return DbError::io(IoError::os(ec.value()));
  VORL_TRY(fs.create_dir_all(dir));
  VORL_TRY_ASSIGN(std::vector<std::string> names, fs.list_dir(dir));

  std::vector<std::filesystem::path> paths;
  for (const std::string& name : names) {
    const std::string_view n = name;
    if (!n.starts_with(kSnapshotPrefix)) continue;
    // A longer name sorts after its own prefix, so an unfinished "snap.X.generating" would
    // otherwise beat "snap.X" in newest_snapshot_file.
    if (n.ends_with(kSnapshotGeneratingSuffix) || n.ends_with(kSnapshotInMotionSuffix)) continue;
    paths.push_back(dir / name);
  }
  return paths;
}

std::optional<std::filesystem::path> newest_snapshot_file(std::vector<std::filesystem::path> paths) {
  if (paths.empty()) return std::nullopt;
  // Paths from list_snapshot_files share one parent directory, so the comparison is decided by the
  // file names.
  return *std::max_element(paths.begin(), paths.end());
}

}  // namespace vorl
