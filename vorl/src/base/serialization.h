#pragma once
// The engine's record encoding: varints, byte strings, and the bodies of the page
// versions that the log carries (tree node, link fragment, META map, counter, blob
// pointer), plus the disk-pointer encoding of snapshot files. Writer and reader share
// this one description; the message and segment framing lives in pagecache/header.h.
//
// All multi-byte integers are little-endian unless noted.
//
// Varint (u64 v, 1..9 bytes; the first byte b0 decides the form):
//   v in [0, 240]              b0 = v
//   v in [241, 2287]           b0 = 241 + (v - 240) / 256 (241..248), b1 = (v - 240) % 256
//   v in [2288, 67823]         b0 = 249, then v - 2288 as 2 bytes BIG-endian
//   v in [67824, 2^24)         b0 = 250, then v as 3 bytes
//   v in [2^24, 2^32)          b0 = 251, then 4 bytes
//   v in [2^32, 2^40)          b0 = 252, then 5 bytes
//   v in [2^40, 2^48)          b0 = 253, then 6 bytes
//   v in [2^48, 2^56)          b0 = 254, then 7 bytes
//   v >= 2^56                  b0 = 255, then 8 bytes
//   The encoder always writes the shortest form.
//
// Byte string: varint n, then n bytes.
//
// Node body:
//   next           varint (0 = no right sibling)
//   merging_child  varint (0 = none)
//   merging        1 byte (written 0/1; any non-zero reads as true)
//   prefix_len     1 byte
//   lo, hi         byte strings (empty hi = unbounded)
//   data tag       1 byte: 0 Leaf, 1 Index, anything else is corruption
//   Leaf:  n varint, n keys (byte strings), n values (byte strings)
//   Index: n varint, n keys (byte strings), n child page ids (varints)
//   Keys are stored without the node's first prefix_len bytes.
//
// Link body: tag byte, then
//   0 Set                  key, value (byte strings)
//   1 Del                  key (byte string)
//   2 ParentMergeIntention child page id (varint)
//   3 ParentMergeConfirm   nothing
//   4 ChildMergeCap        nothing
//   any other tag is corruption.
//
// META body: for each (name, root) in ascending name order: name (byte string), root
//   (varint); no count, no terminator: entries run to the end of the body.
// Counter body: the value as a varint.
// Blob pointer body: the blob lsn, 8 bytes (signed).
// Free body: empty.
//
// DiskPtr (inside snapshot files):
//   Inline: byte 0, log offset varint
//   Blob:   byte 1, log offset varint, blob lsn 8 bytes (signed)
//
// Encoders write into a range the caller sized exactly (a too-short range is a fatal
// invariant failure). Decoders never trust a length before checking it against the
// bytes that remain: any input decodes to a value or to DbError::corruption() (no
// location; callers that know the file offset add it).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "vorl/disk_pointer.h"
#include "vorl/result.h"
#include "vorl/shared_bytes.h"
#include "vorl/types.h"

namespace vorl {

struct Node;
struct Link;
class Meta;

inline constexpr std::size_t kMaxVarintLen = 9;
inline constexpr std::size_t kBlobPointerLen = 8;

// Where a streaming ByteWriter sends its bytes, in order: each full buffer, and every byte
// range too long for the buffer straight from where it lies.
class ByteSink {
 public:
  virtual void write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~ByteSink() = default;
};

// Writes into a byte range sized in advance; running past its end is fatal. A streaming
// writer instead reuses its range as a buffer for a ByteSink, so a large record (a blob
// holding a big value) is written out without being copied whole first.
//
// The common case, a field that fits the room left, is inline: a node body is a few hundred
// small fields, and a call per field cost more than the bytes it wrote.
class ByteWriter {
 public:
  explicit ByteWriter(std::span<std::uint8_t> out) noexcept : out_(out) {}
  ByteWriter(std::span<std::uint8_t> buffer, ByteSink& sink) noexcept : out_(buffer), sink_(&sink) {}

  // Streaming: hands what the buffer holds to the sink.
  void flush();

  void u8(std::uint8_t b) { *take(1) = b; }
  void bytes(std::span<const std::uint8_t> b) {
    if (b.size() <= remaining()) {
      if (!b.empty()) std::memcpy(out_.data() + pos_, b.data(), b.size());
      pos_ += b.size();
      return;
    }
    bytes_slow(b);
  }
  void u32_le(std::uint32_t v);
  void u64_le(std::uint64_t v);
  void i64_le(std::int64_t v) { u64_le(static_cast<std::uint64_t>(v)); }
  void varint(std::uint64_t v) {
    if (v <= kOneByteVarintMax && remaining() >= 1) {
      out_[pos_++] = static_cast<std::uint8_t>(v);
      return;
    }
    // Two bytes: the page ids of a young database, the lengths of most values.
    if (v <= kTwoByteVarintMax && remaining() >= 2) {
      out_[pos_] = static_cast<std::uint8_t>((v - 240) / 256 + 241);
      out_[pos_ + 1] = static_cast<std::uint8_t>((v - 240) % 256);
      pos_ += 2;
      return;
    }
    varint_long(v);
  }
  // varint length, then the bytes.
  void byte_string(std::span<const std::uint8_t> b) {
    // Most keys and values are shorter than 241 bytes: one length byte, and both fit.
    if (b.size() <= kOneByteVarintMax && b.size() < remaining()) {
      std::uint8_t* p = out_.data() + pos_;
      p[0] = static_cast<std::uint8_t>(b.size());
      if (!b.empty()) std::memcpy(p + 1, b.data(), b.size());
      pos_ += 1 + b.size();
      return;
    }
    varint(b.size());
    bytes(b);
  }

  // `n` bytes of room at once, to be written through the pointer, or null when fewer are
  // left (a streaming writer does not flush for it).
  std::uint8_t* claim(std::size_t n) noexcept {
    if (n > remaining()) return nullptr;
    std::uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }

  // Bytes written so far (handed to the sink included).
  std::size_t written() const noexcept { return flushed_ + pos_; }
  // Room left in the range (streaming: in the buffer).
  std::size_t remaining() const noexcept { return out_.size() - pos_; }

 private:
  static constexpr std::uint64_t kOneByteVarintMax = 240;
  static constexpr std::uint64_t kTwoByteVarintMax = 2287;
  std::uint8_t* take(std::size_t n) {
    if (n > remaining()) make_room(n);
    std::uint8_t* p = out_.data() + pos_;
    pos_ += n;
    return p;
  }
  // Flushes a streaming writer's buffer for `n` more bytes; fatal when that cannot help.
  void make_room(std::size_t n);
  void bytes_slow(std::span<const std::uint8_t> b);
  void varint_long(std::uint64_t v);

  std::span<std::uint8_t> out_;
  std::size_t pos_ = 0;
  ByteSink* sink_ = nullptr;
  std::size_t flushed_ = 0;
};

// Reads from a byte range and advances. Every read checks the bytes that remain first;
// a short range is Corruption and leaves the position where it was.
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> in) noexcept : in_(in) {}

  Result<std::uint8_t> u8();
  Result<std::uint32_t> u32_le();
  Result<std::uint64_t> u64_le();
  Result<std::int64_t> i64_le();
  Result<std::uint64_t> varint();
  // n raw bytes, viewed in place.
  Result<std::span<const std::uint8_t>> bytes(std::size_t n);
  // varint length, then that many bytes, viewed in place.
  Result<std::span<const std::uint8_t>> byte_string_view();
  // As byte_string_view, copied: inline up to 22 bytes, else a new shared block.
  Result<SharedBytes> byte_string();

  bool empty() const noexcept { return pos_ == in_.size(); }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  std::size_t consumed() const noexcept { return pos_; }
  std::span<const std::uint8_t> rest() const noexcept { return in_.subspan(pos_); }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// ---- varints and byte strings

// 1 below 241, 2 below 2,288, 3 below 67,824, 4 below 2^24, ... 9 from 2^56. Inline: the
// size of a node sums one per string.
inline std::size_t varint_size(std::uint64_t v) noexcept {
  if (v <= 240) return 1;
  if (v <= 2287) return 2;
  if (v <= 67823) return 3;
  if (v < (std::uint64_t{1} << 24)) return 4;
  if (v < (std::uint64_t{1} << 32)) return 5;
  if (v < (std::uint64_t{1} << 40)) return 6;
  if (v < (std::uint64_t{1} << 48)) return 7;
  if (v < (std::uint64_t{1} << 56)) return 8;
  return 9;
}
inline void varint_write(std::uint64_t v, ByteWriter& out) { out.varint(v); }
inline Result<std::uint64_t> varint_read(ByteReader& in) { return in.varint(); }

inline std::size_t bytes_serialized_size(std::size_t len) noexcept { return varint_size(len) + len; }
inline void bytes_serialize(std::span<const std::uint8_t> b, ByteWriter& out) { out.byte_string(b); }

// ---- page version bodies

std::size_t node_serialized_size(const Node& node) noexcept;
void node_serialize(const Node& node, ByteWriter& out);
// The same when the caller knows node_serialized_size(node) already.
void node_serialize(const Node& node, ByteWriter& out, std::size_t size);
Result<Node> node_deserialize(ByteReader& in);

std::size_t link_serialized_size(const Link& link) noexcept;
void link_serialize(const Link& link, ByteWriter& out);
Result<Link> link_deserialize(ByteReader& in);

std::size_t meta_serialized_size(const Meta& meta) noexcept;
void meta_serialize(const Meta& meta, ByteWriter& out);
// Reads entries to the end of the range; a repeated name keeps its last root.
Result<Meta> meta_deserialize(ByteReader& in);

inline std::size_t counter_serialized_size(std::uint64_t counter) noexcept { return varint_size(counter); }
inline void counter_serialize(std::uint64_t counter, ByteWriter& out) { out.varint(counter); }
inline Result<std::uint64_t> counter_deserialize(ByteReader& in) { return in.varint(); }

inline void blob_pointer_serialize(Lsn blob_lsn, ByteWriter& out) { out.i64_le(blob_lsn); }
inline Result<Lsn> blob_pointer_deserialize(ByteReader& in) { return in.i64_le(); }

// ---- disk pointers (snapshot files)

std::size_t disk_ptr_serialized_size(const DiskPtr& ptr) noexcept;
void disk_ptr_serialize(const DiskPtr& ptr, ByteWriter& out);
Result<DiskPtr> disk_ptr_deserialize(ByteReader& in);

}  // namespace vorl
