/*
 * Turns tree nodes, links, the META map and disk pointers into bytes and back. Each of the four
 * has a size function, a writer and a reader that must agree on the same fields in the same order,
 * so a change to one has to be made in all three. Integers mostly travel as varints, whose first
 * byte tells their length, and strings as a varint length followed by the bytes. Bad input is
 * returned as a corruption error, whereas a writer that runs out of room or an inconsistent node
 * is fatal.
 */
#include "base/serialization.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "base/meta.h"
#include "base/node.h"
#include "platform/fatal_texts.h"
#include "vorl/fatal.h"

namespace vorl {

namespace {

// Stores the low n bytes of v, lowest first, by shifting, so the result doesn't depend on the
// machine's byte order. For v = 0x0102 and n = 2 the bytes are 2, 1.
void store_le(std::uint8_t* p, std::uint64_t v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Writes v's varint at p (room for varint_size(v) bytes); returns the end.
std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) noexcept {
  if (v <= 240) {
    p[0] = static_cast<std::uint8_t>(v);
    return p + 1;
  }
  // Two bytes hold 241..2287: the first carries the multiple of 256 and the second the remainder.
  // For 1000, 760 / 256 = 2 gives 243 and the remainder is 248. At the top, 2287 gives 248, 255,
  // so 249 is free to mark the next form.
  if (v <= 2287) {
    p[0] = static_cast<std::uint8_t>((v - 240) / 256 + 241);
    p[1] = static_cast<std::uint8_t>((v - 240) % 256);
    return p + 2;
  }
  if (v <= 67823) {
    // The offset makes the range start at 0 and end at 65535, which fills two bytes exactly. This
    // form stores the high byte first, unlike the longer ones below.
    std::uint64_t w = v - 2288;
    p[0] = 249;
    p[1] = static_cast<std::uint8_t>(w >> 8);
    p[2] = static_cast<std::uint8_t>(w);
    return p + 3;
  }
  // 250..255 carry n - 1 = 3..8 little-endian bytes.
  const std::size_t n = varint_size(v);
  // For example, 67824 (0x0108f0) needs three bytes after the first and becomes 250, 240, 8, 1.
  p[0] = static_cast<std::uint8_t>(247 + (n - 1));
  store_le(p + 1, v, n - 1);
  return p + n;
}

// Inverse of store_le. Each byte is widened to 64 bits before the shift, because shifts go up to
// 56 bits when n is 8.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

// ---- ByteWriter

void ByteWriter::make_room(std::size_t n) {
  // After a flush the whole buffer is free, so n bytes fit exactly when n is no more than the
  // buffer's size. Without a sink the range is fixed and can't be emptied, which makes the overrun
  // fatal.
  if (sink_ != nullptr && n <= out_.size()) {
    flush();
  } else {
    fatal(fmt::format(fatal_texts::kEncoderRanPastRange, n, remaining(), out_.size()));
  }
}

void ByteWriter::flush() {
  // Does nothing without a sink, so it can be called on a fixed-range writer; the bytes simply
  // stay where they are.
  if (sink_ == nullptr || pos_ == 0) return;
  sink_->write(out_.first(pos_));
  // flushed_ counts the bytes already handed to the sink, which resetting pos_ would otherwise
  // lose.
  flushed_ += pos_;
  pos_ = 0;
}

void ByteWriter::bytes_slow(std::span<const std::uint8_t> b) {
  // A run longer than the whole buffer could not fit even after a flush, so it goes straight to
  // the sink. The buffered bytes must be flushed first, or they would land after bytes that were
  // written later.
  if (sink_ != nullptr && b.size() > out_.size()) {
    flush();
    sink_->write(b);
    flushed_ += b.size();
    return;
  }
  std::uint8_t* p = take(b.size());
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(p, b.data(), b.size());
}

void ByteWriter::u32_le(std::uint32_t v) { store_le(take(4), v, 4); }
void ByteWriter::u64_le(std::uint64_t v) { store_le(take(8), v, 8); }

void ByteWriter::varint_long(std::uint64_t v) { put_varint(take(varint_size(v)), v); }

// ---- ByteReader

Result<std::uint8_t> ByteReader::u8() {
  // As in the other fixed-size reads, the length is checked before pos_ moves, so a failed read
  // leaves the position unchanged.
  if (remaining() < 1) return DbError::corruption();
  return in_[pos_++];
}

Result<std::uint32_t> ByteReader::u32_le() {
  if (remaining() < 4) return DbError::corruption();
  auto v = static_cast<std::uint32_t>(load_le(in_.data() + pos_, 4));
  pos_ += 4;
  return v;
}

Result<std::uint64_t> ByteReader::u64_le() {
  if (remaining() < 8) return DbError::corruption();
  std::uint64_t v = load_le(in_.data() + pos_, 8);
  pos_ += 8;
  return v;
}

Result<std::int64_t> ByteReader::i64_le() {
  VORL_TRY_ASSIGN(std::uint64_t v, u64_le());
  // The conversion keeps the bit pattern, so eight bytes of 255 come back as -1.
  return static_cast<std::int64_t>(v);
}

// Reverses put_varint. The first byte decides the length, and the remaining bytes are checked
// against it before any of them is read or pos_ moves.
Result<std::uint64_t> ByteReader::varint() {
  if (remaining() < 1) return DbError::corruption();
  const std::uint8_t* p = in_.data() + pos_;
  std::uint8_t b0 = p[0];
  if (b0 <= 240) {
    pos_ += 1;
    return std::uint64_t{b0};
  }
  if (b0 <= 248) {
    if (remaining() < 2) return DbError::corruption();
    pos_ += 2;
    // For the bytes 243, 248 this is 2 * 256 + 248 + 240 = 1000.
    return std::uint64_t{b0 - 241u} * 256 + p[1] + 240;
  }
  if (b0 == 249) {
    if (remaining() < 3) return DbError::corruption();
    pos_ += 3;
    return 2288 + (std::uint64_t{p[1]} << 8) + p[2];
  }
  std::size_t n = b0 - 247u;  // 3..8
  // The first byte has not been consumed yet, hence 1 + n.
  if (remaining() < 1 + n) return DbError::corruption();
  pos_ += 1 + n;
  return load_le(p + 1, n);
}

// The result is a view into the input, so it is valid only as long as the input bytes are.
Result<std::span<const std::uint8_t>> ByteReader::bytes(std::size_t n) {
  if (n > remaining()) return DbError::corruption();
  auto out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::span<const std::uint8_t>> ByteReader::byte_string_view() {
  std::size_t start = pos_;
  VORL_TRY_ASSIGN(std::uint64_t n, varint());
  // The comparison is made in 64 bits, before the cast to size_t, so a huge length can't be
  // shortened into a plausible one. The length already read is given back, so a failure leaves the
  // reader at the start of the string.
  if (n > remaining()) {
    pos_ = start;
    return DbError::corruption();
  }
  return bytes(static_cast<std::size_t>(n));
}

Result<SharedBytes> ByteReader::byte_string() {
  VORL_TRY_ASSIGN(auto view, byte_string_view());
  return SharedBytes(view);
}

// ---- nodes

namespace {

// These tag values are part of the encoded form: renumbering them would make bytes already written
// decode as the other kind or as corruption.
constexpr std::uint8_t kLeafTag = 0;
constexpr std::uint8_t kIndexTag = 1;

std::size_t strings_size(const std::vector<SharedBytes>& list) noexcept {
  std::size_t total = 0;
  for (const SharedBytes& s : list) total += bytes_serialized_size(s.size());
  return total;
}

// Reads `n` byte strings as views into the input, and adds the bytes of those that go into
// an entry block to `packed`. n was checked against the bytes left (each string takes at
// least one byte), so the reservation is bounded by the input.
Result<std::vector<ByteSpan>> read_string_views(ByteReader& in, std::size_t n, std::size_t& packed) {
  std::vector<ByteSpan> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    VORL_TRY_ASSIGN(ByteSpan s, in.byte_string_view());
    if (EntryBlock::packs(s.size())) packed += s.size();
    out.push_back(s);
  }
  return out;
}

// The block must have been sized from these same views by EntryBlock::packs, as read_string_views
// does, because filling it past its capacity is fatal.
std::vector<SharedBytes> copy_strings(const std::vector<ByteSpan>& views, EntryBlock& block) {
  std::vector<SharedBytes> out;
  out.reserve(views.size());
  for (ByteSpan v : views) out.push_back(block.copy(v));
  return out;
}

}  // namespace

// Must match write_node byte for byte, since node_serialize claims this much room and checks that
// it was filled exactly. The 2 stands for the merging and prefix_len bytes, the final 1 for the
// kind tag. A default node, an empty leaf, takes eight bytes.
std::size_t node_serialized_size(const Node& node) noexcept {
  std::size_t size = varint_size(node.next.value_or(0)) + varint_size(node.merging_child.value_or(0)) + 2 +
                     bytes_serialized_size(node.lo.size()) + bytes_serialized_size(node.hi.size()) + 1;
  if (const Leaf* leaf = std::get_if<Leaf>(&node.data)) {
    const std::size_t n = leaf->size();
    size += varint_size(n) + leaf->encoded_strings_size();
  } else {
    const Index& index = std::get<Index>(node.data);
    size += varint_size(index.keys.size()) + strings_size(index.keys);
    for (PageId p : index.pointers) size += varint_size(p);
  }
  return size;
}

namespace {

// n bytes (W <= n <= 2W) as two runs of W that overlap: fixed-size moves, no loop.
template <std::size_t W>
inline void copy_two_runs(std::uint8_t* d, const std::uint8_t* s, std::size_t n) noexcept {
  // Both runs are loaded before either is stored. With W = 8 and n = 11 they cover bytes 0..7 and
  // 3..10, so the bytes in the overlap are written twice with the same values.
  std::uint8_t head[W];
  std::uint8_t tail[W];
  std::memcpy(head, s, W);
  std::memcpy(tail, s + n - W, W);
  std::memcpy(d, head, W);
  std::memcpy(d + n - W, tail, W);
}

// Copies one of a node's strings: most are a few bytes, for which a call to memcpy and its
// dispatch on the length cost more than the copy. Every access stays within the n bytes.
inline void copy_short(std::uint8_t* d, const std::uint8_t* s, std::size_t n) noexcept {
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    copy_two_runs<16>(d, s, n);
  } else if (n >= 8) {
    copy_two_runs<8>(d, s, n);
  } else if (n >= 4) {
    copy_two_runs<4>(d, s, n);
  } else if (n > 0) {
    // Three stores cover lengths 1 to 3 without a loop: n = 1 writes byte 0 three times, n = 2
    // writes bytes 0, 1, 1 and n = 3 writes 0, 1, 2. Length 0 touches neither pointer.
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

inline std::uint8_t* put_string(std::uint8_t* p, std::span<const std::uint8_t> b) noexcept {
  const std::size_t n = b.size();
  // Up to 240 the varint is the value itself in one byte, so the common short string skips
  // put_varint.
  if (n <= 240) {
    *p++ = static_cast<std::uint8_t>(n);
  } else {
    p = put_varint(p, n);
  }
  copy_short(p, b.data(), n);
  return p + n;
}

// Writes into room known to hold everything written, with ByteWriter's names. The position
// is a local of the caller, held in a register: through ByteWriter, every byte stored might
// alias the writer's own fields, so each field reloaded and stored the position again, a
// chain of store-to-load waits across a node's hundreds of strings.
class RoomCursor {
 public:
  // Nothing here checks bounds: p must point at room for everything that will be written.
  explicit RoomCursor(std::uint8_t* p) noexcept : p_(p) {}
  void u8(std::uint8_t b) noexcept { *p_++ = b; }
  void varint(std::uint64_t v) noexcept { p_ = put_varint(p_, v); }
  void byte_string(std::span<const std::uint8_t> b) noexcept { p_ = put_string(p_, b); }
  const std::uint8_t* end() const noexcept { return p_; }

 private:
  std::uint8_t* p_;
};

// The body's fields in order, to either writer. Always inlined, so that a RoomCursor stays
// a local of node_serialize rather than an object in memory.
template <typename Out>
[[gnu::always_inline]] inline void write_node(const Node& node, Out& out) {
  // Page ids here are never 0, so 0 can stand for "none" in next and merging_child.
  out.varint(node.next.value_or(0));
  out.varint(node.merging_child.value_or(0));
  out.u8(node.merging ? 1 : 0);
  out.u8(node.prefix_len);
  out.byte_string(node.lo.bytes());
  out.byte_string(node.hi.bytes());
  if (const Leaf* leaf = std::get_if<Leaf>(&node.data)) {
    const std::size_t n = leaf->size();
    out.u8(kLeafTag);
    out.varint(n);
    // All keys come before all values, and node_deserialize reads them back as two lists of n
    // strings.
    for (std::size_t i = 0; i < n; ++i) out.byte_string(leaf->key(i));
    for (std::size_t i = 0; i < n; ++i) out.byte_string(leaf->value(i));
  } else {
    const Index& index = std::get<Index>(node.data);
    // One count is written for both lists, so lists of different lengths could not be read back.
    if (index.keys.size() != index.pointers.size()) fatal(fatal_texts::kIndexKeysPointersDiffer);
    out.u8(kIndexTag);
    out.varint(index.keys.size());
    for (const SharedBytes& k : index.keys) out.byte_string(k.bytes());
    for (PageId p : index.pointers) out.varint(p);
  }
}

}  // namespace

void node_serialize(const Node& node, ByteWriter& out) { node_serialize(node, out, node_serialized_size(node)); }

// size must be what node_serialized_size gives for this node; the overload above computes it, and
// a caller that already has it avoids a second walk over the entries.
void node_serialize(const Node& node, ByteWriter& out, std::size_t size) {
  if (std::uint8_t* room = out.claim(size)) {
    RoomCursor cursor(room);
    write_node(node, cursor);
    // Catches a size function and a writer that have drifted apart, in either direction.
    if (cursor.end() != room + size) {
      fatal(fmt::format(fatal_texts::kEncoderRanPastRange, cursor.end() - room, size, size));
    }
    return;
  }
  // A streaming writer whose buffer is shorter than the node: field by field.
  write_node(node, out);
}

// Reads the fields in write_node's order. On failure no node is returned, and the reader may be
// left partway through the record.
Result<Node> node_deserialize(ByteReader& in) {
  Node node;
  VORL_TRY_ASSIGN(std::uint64_t next, in.varint());
  VORL_TRY_ASSIGN(std::uint64_t merging_child, in.varint());
  VORL_TRY_ASSIGN(std::uint8_t merging, in.u8());
  VORL_TRY_ASSIGN(std::uint8_t prefix_len, in.u8());
  VORL_TRY_ASSIGN(node.lo, in.byte_string());
  VORL_TRY_ASSIGN(node.hi, in.byte_string());
  VORL_TRY_ASSIGN(std::uint8_t tag, in.u8());
  // A stored 0 leaves the optional empty, the reverse of value_or(0) in write_node.
  if (next != 0) node.next = next;
  if (merging_child != 0) node.merging_child = merging_child;
  node.merging = merging != 0;
  node.prefix_len = prefix_len;
  if (tag != kLeafTag && tag != kIndexTag) return DbError::corruption();
  VORL_TRY_ASSIGN(std::uint64_t n, in.varint());
  // Every entry takes at least two bytes (a key and a value or a pointer).
  if (n > in.remaining() / 2) return DbError::corruption();
  // n is now at most half the bytes left, so the cast loses nothing and the reservations below
  // stay bounded by the input. With 9 bytes left, 4 entries pass and 5 are refused. Dividing the
  // remainder also avoids the overflow that doubling n could cause.
  auto count = static_cast<std::size_t>(n);
  // The strings are read as views first, so that the node's block is allocated once, at
  // its size.
  std::size_t packed = 0;
  if (tag == kLeafTag) {
    VORL_TRY_ASSIGN(std::vector<ByteSpan> keys, read_string_views(in, count, packed));
    VORL_TRY_ASSIGN(std::vector<ByteSpan> values, read_string_views(in, count, packed));
    node.data = Leaf::from_views(keys, values);
  } else {
    Index index;
    VORL_TRY_ASSIGN(std::vector<ByteSpan> keys, read_string_views(in, count, packed));
    // The block can be sized only once every key has been seen. Its keys are slices that keep it
    // alive after this local goes away.
    EntryBlock block(packed);
    index.keys = copy_strings(keys, block);
    index.pointers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      VORL_TRY_ASSIGN(std::uint64_t p, in.varint());
      index.pointers.push_back(p);
    }
    node.data = std::move(index);
  }
  return node;
}

// ---- links

namespace {
// Link tags are numbered separately from node tags, so 0 means Set here and a leaf there. The
// caller has to know which kind of record it is decoding.
constexpr std::uint8_t kSetTag = 0;
constexpr std::uint8_t kDelTag = 1;
constexpr std::uint8_t kParentMergeIntentionTag = 2;
constexpr std::uint8_t kParentMergeConfirmTag = 3;
constexpr std::uint8_t kChildMergeCapTag = 4;
}  // namespace

// One byte for the tag plus the payload that link_serialize writes. Deleting a three-byte key
// takes 1 + 1 + 3 = 5 bytes.
std::size_t link_serialized_size(const Link& link) noexcept {
  return 1 + std::visit(
                 [](const auto& l) -> std::size_t {
                   using L = std::decay_t<decltype(l)>;
                   if constexpr (std::is_same_v<L, Link::Set>) {
                     return bytes_serialized_size(l.key.size()) + bytes_serialized_size(l.value.size());
                   } else if constexpr (std::is_same_v<L, Link::Del>) {
                     return bytes_serialized_size(l.key.size());
                   } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
                     return varint_size(l.child);
                   } else {
                     // ParentMergeConfirm and ChildMergeCap carry no payload; the tag is the whole
                     // record.
                     return 0;
                   }
                 },
                 link.v);
}

void link_serialize(const Link& link, ByteWriter& out) {
  std::visit(
      [&out](const auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<L, Link::Set>) {
          out.u8(kSetTag);
          out.byte_string(l.key.bytes());
          out.byte_string(l.value.bytes());
        } else if constexpr (std::is_same_v<L, Link::Del>) {
          out.u8(kDelTag);
          out.byte_string(l.key.bytes());
        } else if constexpr (std::is_same_v<L, Link::ParentMergeIntention>) {
          out.u8(kParentMergeIntentionTag);
          out.varint(l.child);
        } else if constexpr (std::is_same_v<L, Link::ParentMergeConfirm>) {
          out.u8(kParentMergeConfirmTag);
        } else {
          // This branch takes whatever the tests above left over, which is ChildMergeCap. A new
          // alternative in Link::Variant needs its own branch here, in the size function and in
          // the reader's switch.
          out.u8(kChildMergeCapTag);
        }
      },
      link.v);
}

Result<Link> link_deserialize(ByteReader& in) {
  VORL_TRY_ASSIGN(std::uint8_t tag, in.u8());
  switch (tag) {
    case kSetTag: {
      VORL_TRY_ASSIGN(SharedBytes key, in.byte_string());
      VORL_TRY_ASSIGN(SharedBytes value, in.byte_string());
      return Link::set(std::move(key), std::move(value));
    }
    case kDelTag: {
      VORL_TRY_ASSIGN(SharedBytes key, in.byte_string());
      return Link::del(std::move(key));
    }
    case kParentMergeIntentionTag: {
      VORL_TRY_ASSIGN(std::uint64_t child, in.varint());
      return Link::parent_merge_intention(child);
    }
    case kParentMergeConfirmTag: return Link::parent_merge_confirm();
    case kChildMergeCapTag: return Link::child_merge_cap();
    default: return DbError::corruption();
  }
}

// ---- META

std::size_t meta_serialized_size(const Meta& meta) noexcept {
  // No entry count is stored, so an empty map takes zero bytes.
  std::size_t size = 0;
  for (const auto& [name, root] : meta.inner) size += bytes_serialized_size(name.size()) + varint_size(root);
  return size;
}

void meta_serialize(const Meta& meta, ByteWriter& out) {
  for (const auto& [name, root] : meta.inner) {
    out.byte_string(name.bytes());
    out.varint(root);
  }
}

Result<Meta> meta_deserialize(ByteReader& in) {
  Meta meta;
  // With no count to go by, entries are read until the input ends, so the reader must cover the
  // META bytes and nothing after them.
  while (!in.empty()) {
    VORL_TRY_ASSIGN(SharedBytes name, in.byte_string());
    VORL_TRY_ASSIGN(std::uint64_t root, in.varint());
    // If a name occurs twice, the later root wins.
    meta.inner.insert_or_assign(std::move(name), root);
  }
  return meta;
}

// ---- disk pointers

namespace {
constexpr std::uint8_t kInlinePtrTag = 0;
constexpr std::uint8_t kBlobPtrTag = 1;
}  // namespace

std::size_t disk_ptr_serialized_size(const DiskPtr& ptr) noexcept {
  // The blob's lsn is a fixed eight bytes, not a varint. At offset 1000 an inline pointer takes 1
  // + 2 = 3 bytes and a blob pointer 11.
  return 1 + varint_size(ptr.offset()) + (ptr.is_blob() ? 8 : 0);
}

void disk_ptr_serialize(const DiskPtr& ptr, ByteWriter& out) {
  if (ptr.is_inline()) {
    out.u8(kInlinePtrTag);
    out.varint(ptr.offset());
  } else {
    out.u8(kBlobPtrTag);
    out.varint(ptr.offset());
    out.i64_le(ptr.blob_lsn());
  }
}

// The tag decides whether an lsn follows the offset; any tag other than the two known ones is
// corruption.
Result<DiskPtr> disk_ptr_deserialize(ByteReader& in) {
  VORL_TRY_ASSIGN(std::uint8_t tag, in.u8());
  if (tag == kInlinePtrTag) {
    VORL_TRY_ASSIGN(std::uint64_t offset, in.varint());
    return DiskPtr::inline_at(offset);
  }
  if (tag == kBlobPtrTag) {
    VORL_TRY_ASSIGN(std::uint64_t offset, in.varint());
    VORL_TRY_ASSIGN(Lsn lsn, in.i64_le());
    return DiskPtr::blob_at(offset, lsn);
  }
  return DbError::corruption();
}

}  // namespace vorl
