/*
 * Checks the binary encodings of varints, nodes, links, the meta table, counters and disk pointers
 * against fixed byte strings, in both directions. The tests size a buffer with the matching size
 * function, fill it through a ByteWriter and decode it with a ByteReader, so a disagreement
 * between size, writer and reader shows up as a failure. Further tests compare streamed with
 * direct output and follow the ownership of strings in decoded nodes. The golden tables are used
 * again at the end as seeds for truncated and mutated input, where a decoder may fail only with
 * Corruption.
 */
#include "base/serialization.h"

#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "leaf_model.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/meta.h"
#include "base/node.h"
#include "vorl/fatal.h"

namespace vorl {
namespace {

using testing::Bytes;
using testing::bytes_of;
using testing::hex;

SharedBytes sb(std::string_view s) { return SharedBytes(s); }

// Runs `write` over a buffer of exactly `size` bytes. A size that is too large fails the
// expectation on the bytes left over, and one that is too small makes the writer throw Fatal, so
// each call also tests the size function that supplied `size`.
template <typename F>
Bytes encode(std::size_t size, F&& write) {
  Bytes out(size);
  ByteWriter w(out);
  write(w);
  EXPECT_EQ(w.remaining(), 0u) << "encoder left bytes over";
  return out;
}

// ---- varints

struct VarintCase {
  std::uint64_t value;
  const char* bytes;
};

// Pairs that sit on the edges of the varint forms. Up to 240 the byte is the value itself. Up to
// 2287 two bytes hold the value less 240, the high part added to F1: 2287 - 240 = 2047 = 7 * 256 +
// 255, giving F8 FF. F9 carries two bytes counted from 2288, and FA to FF carry the plain value in
// three to eight little-endian bytes, so 67824 = 0x0108F0 becomes FA F0 08 01.
const VarintCase kVarints[] = {
    {0, "00"},
    {240, "F0"},
    {241, "F1 01"},
    {2287, "F8 FF"},
    {2288, "F9 00 00"},
    {67823, "F9 FF FF"},
    {67824, "FA F0 08 01"},
    {16777215, "FA FF FF FF"},
    {16777216, "FB 00 00 00 01"},
    {(std::uint64_t{1} << 32) - 1, "FB FF FF FF FF"},
    {std::uint64_t{1} << 32, "FC 00 00 00 00 01"},
    {std::uint64_t{1} << 40, "FD 00 00 00 00 00 01"},
    {std::uint64_t{1} << 48, "FE 00 00 00 00 00 00 01"},
    {(std::uint64_t{1} << 56) - 1, "FE FF FF FF FF FF FF FF"},
    {std::uint64_t{1} << 56, "FF 00 00 00 00 00 00 00 01"},
    {UINT64_MAX, "FF FF FF FF FF FF FF FF FF"},
};

TEST(Varint, GoldenEncodingsAndRoundTrip) {
  for (const VarintCase& c : kVarints) {
    SCOPED_TRACE(c.value);
    Bytes want = hex(c.bytes);
    EXPECT_EQ(varint_size(c.value), want.size());
    Bytes got = encode(want.size(), [&](ByteWriter& w) { varint_write(c.value, w); });
    EXPECT_EQ(got, want);
    // Decoding starts from the golden bytes rather than from `got`, so a mistake shared by writer
    // and reader cannot cancel out.
    ByteReader r(want);
    auto back = varint_read(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
    EXPECT_TRUE(r.empty());
  }
}

TEST(Varint, EveryFormBoundaryRoundTrips) {
  // The largest value of each form except the nine-byte one. The forms grow by one byte at a time,
  // so `expected_size` runs from 1 to 8 along this list, and edge + 1 must already need one byte
  // more: 240 takes one byte, 241 takes two.
  const std::uint64_t edges[] = {
      240, 2287, 67823, (1ull << 24) - 1, (1ull << 32) - 1, (1ull << 40) - 1, (1ull << 48) - 1, (1ull << 56) - 1};
  std::size_t expected_size = 1;
  for (std::uint64_t edge : edges) {
    for (std::uint64_t v : {edge - 1, edge, edge + 1}) {
      std::size_t n = varint_size(v);
      EXPECT_EQ(n, v <= edge ? expected_size : expected_size + 1) << v;
      // Goes through the member functions of writer and reader, where the golden test calls the
      // free functions varint_write and varint_read.
      Bytes buf = encode(n, [&](ByteWriter& w) { w.varint(v); });
      ByteReader r(buf);
      EXPECT_EQ(r.varint().value(), v);
    }
    ++expected_size;
  }
}

TEST(Varint, EmptyAndTruncatedInputIsCorruption) {
  ByteReader empty(std::span<const std::uint8_t>{});
  auto r = varint_read(empty);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<DbError::Corruption>());
  // Corruption found in a bare byte range carries no position, since the reader does not know
  // where in a file its bytes came from.
  EXPECT_FALSE(r.error().get_if<DbError::Corruption>()->at.has_value());
  for (const VarintCase& c : kVarints) {
    Bytes full = hex(c.bytes);
    for (std::size_t len = 0; len < full.size(); ++len) {
      ByteReader in(std::span<const std::uint8_t>(full.data(), len));
      auto v = in.varint();
      EXPECT_FALSE(v.ok()) << c.value << " cut to " << len;
      // A failed read leaves the reader where it was, even when the first byte was there and only
      // the later ones were cut off.
      EXPECT_EQ(in.consumed(), 0u);
    }
  }
}

// 241 is the smallest value that needs two bytes, one more than the buffer has.
TEST(Serialization, TooShortRangeIsFatal) {
  Bytes buf(1);
  ByteWriter w(buf);
  EXPECT_THROW(w.varint(241), Fatal);
}

// A streaming writer hands its sink the same bytes, in the same order, as a writer over
// one range: small writes through its buffer, a range longer than the buffer directly.
TEST(Serialization, StreamingWriterGivesTheSinkTheSameBytes) {
  struct Collect final : ByteSink {
    void write(std::span<const std::uint8_t> b) override {
      out.insert(out.end(), b.begin(), b.end());
      sizes.push_back(b.size());
    }
    Bytes out;
    // Length of each write call, kept so that the test can see where the writer cut the stream and
    // not just what it sent.
    std::vector<std::size_t> sizes;
  };
  const Bytes big(50, 0xAB);
  auto produce = [&](ByteWriter& w) {
    w.u8(1);
    w.varint(300);
    w.bytes(big);  // longer than the buffer below
    w.u64_le(0x0102030405060708);
    w.byte_string(Bytes(5, 0xCD));
  };
  Bytes whole(1 + 2 + 50 + 8 + 1 + 5);
  ByteWriter direct(whole);
  produce(direct);
  ASSERT_EQ(direct.remaining(), 0u);

  Collect sink;
  Bytes buffer(16);
  ByteWriter streaming(buffer, sink);
  produce(streaming);
  // The last writes are still in the buffer at this point, and the sink sees them only after a
  // flush.
  streaming.flush();
  EXPECT_EQ(sink.out, whole);
  EXPECT_EQ(streaming.written(), whole.size());
  // The first 1 + 2 bytes are pushed out before the 50-byte range so that the order holds, then
  // that range goes straight to the sink. The remaining 8 + 1 + 5 = 14 bytes fit in the 16-byte
  // buffer and leave with the final flush.
  EXPECT_EQ(sink.sizes, (std::vector<std::size_t>{3, 50, 14}));
}

// ---- bodies

Node golden_leaf() {
  Node n;
  n.next = 5;
  n.prefix_len = 1;
  n.lo = sb("a");
  n.hi = sb("b");
  n.data = Leaf(std::vector<SharedBytes>{sb("x")}, std::vector<SharedBytes>{sb("1")});
  return n;
}
// In order: next 5, merging_child 0, merging 0, prefix_len 1, lo "a", hi "b", tag 0 for a leaf,
// one entry, key "x", value "1". Strings carry their length in front.
constexpr const char* kGoldenLeaf = "05 00 00 01 01 61 01 62 00 01 01 78 01 31";

Node golden_index() {
  Node n;
  n.merging_child = 3;
  n.merging = true;
  n.data = Index{{sb(""), sb("m")}, {2, 300}};
  return n;
}
// The same header fields, then tag 1 for an index and a count of 2. Both keys come first (00 is
// the empty key, 01 6D is "m"), followed by both pointers, 2 and 300. As a varint 300 is F1 3C,
// because 300 - 240 = 60 = 0x3C.
constexpr const char* kGoldenIndex = "00 03 01 00 00 00 01 02 00 01 6D 02 F1 3C";

TEST(NodeBody, GoldenBytesAndRoundTrip) {
  for (auto [node, bytes] : {std::pair{golden_leaf(), kGoldenLeaf}, std::pair{golden_index(), kGoldenIndex}}) {
    Bytes want = hex(bytes);
    EXPECT_EQ(node_serialized_size(node), want.size());
    EXPECT_EQ(encode(want.size(), [&](ByteWriter& w) { node_serialize(node, w); }), want);
    ByteReader r(want);
    auto back = node_deserialize(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, node) << node_debug(*back);
    EXPECT_TRUE(r.empty());
  }
}

// Random leaves built through links against a map, then read back, changed and dropped. A
// string taken out must outlive the node it came from (a freed block is a use after free
// under ASan).
TEST(NodeBody, ReadBackLeafMatchesAModel) {
  std::mt19937 rng(11);
  auto text = [&rng](std::size_t max) { return testing::random_text(rng, max); };
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::map<std::string, std::string> model;
    Node node;
    for (int i = 0; i < 20; ++i) {
      const std::string key = "k" + text(30);
      const std::string value = text(rng() % 6 == 0 ? 900 : 120);
      apply_link(node, Link::set(sb(key), sb(value)));
      model[key] = value;
    }
    Bytes buf = encode(node_serialized_size(node), [&](ByteWriter& w) { node_serialize(node, w); });
    ByteReader r(buf);
    Node back = node_deserialize(r).value();
    ASSERT_EQ(back, node);
    // Dropping the source node means the checks below rest on the decoded copy alone.
    node = Node{};
    testing::expect_leaf_is(back, model);
    // Take a value out, replace and remove others, then drop the node.
    const SharedBytes taken = back.leaf().value_shared(back.len() / 2);
    // An independent copy of the bytes, to compare with once the node is gone.
    const std::string taken_bytes = taken.to_string();
    // Copied into a std::string because the link applied next changes the very node the key is
    // read from.
    const std::string first_key = back.leaf().key_shared(0).to_string();
    apply_link(back, Link::set(sb(first_key), sb("new")));
    model[first_key] = "new";
    const std::string last_key = back.leaf().key_shared(back.len() - 1).to_string();
    apply_link(back, Link::del(sb(last_key)));
    model.erase(last_key);
    testing::expect_leaf_is(back, model);
    back = Node{};
    EXPECT_EQ(taken.as_string_view(), taken_bytes);
  }
}

// A node written into a range that holds it whole takes another path than one streamed
// through a small buffer: both give the same bytes, for strings of every short length (each
// copied by its own case) and around the one-byte length limit.
TEST(NodeBody, WholeRangeAndStreamedBodiesAreTheSameBytes) {
  struct Collect final : ByteSink {
    void write(std::span<const std::uint8_t> b) override { out.insert(out.end(), b.begin(), b.end()); }
    Bytes out;
  };
  auto text = [](std::size_t len, char seed) {
    std::string t(len, ' ');
    // Steps of 7 repeat only after 256 bytes, so neighbouring bytes differ and a misplaced or
    // shifted copy cannot go unnoticed.
    for (std::size_t i = 0; i < len; ++i) t[i] = static_cast<char>(seed + i * 7);
    return t;
  };
  std::vector<SharedBytes> keys;
  std::vector<SharedBytes> values;
  Index index;
  for (std::size_t len = 0; len <= 40; ++len) {
    keys.push_back(sb(text(len, 'a') + "/" + std::to_string(100 + len)));
    values.push_back(sb(text(len, 'A')));
    index.keys.push_back(sb(text(len, 'k')));
    // Spreads the pointers over several varint widths: 1 takes one byte, 4100 takes three, and
    // from len 17 on (69684) they take four.
    index.pointers.push_back(len * 4099 + 1);
  }
  // 240 is the last length whose prefix fits in one byte, and 241 the first that needs two.
  for (std::size_t len : {239, 240, 241, 600}) {
    keys.push_back(sb("~" + std::to_string(len)));
    values.push_back(sb(text(len, 'z')));
  }
  Node leaf;
  leaf.next = 70000;
  leaf.lo = sb(text(17, 'l'));
  leaf.hi = sb("~~");
  leaf.data = Leaf(keys, values);
  Node inner;
  inner.merging_child = 300;
  inner.data = std::move(index);
  for (const Node* node : {&leaf, &inner}) {
    const Bytes whole = encode(node_serialized_size(*node), [&](ByteWriter& w) { node_serialize(*node, w); });
    Collect sink;
    // Far smaller than either body, so the streaming writer has to empty it many times, and the
    // strings of 239 bytes and more do not fit in it at all.
    Bytes buffer(64);
    ByteWriter streaming(buffer, sink);
    node_serialize(*node, streaming);
    streaming.flush();
    EXPECT_EQ(sink.out, whole);
    ByteReader r(whole);
    EXPECT_EQ(node_deserialize(r).value(), *node);
  }
}

TEST(NodeBody, ReadBackIndexPacksOnlyItsKeys) {
  Node n;
  n.data = Index{{SharedBytes(), sb(std::string(30, 'b')), sb(std::string(40, 'c')), sb("d")}, {4, 5, 6, 7}};
  Bytes buf = encode(node_serialized_size(n), [&](ByteWriter& w) { node_serialize(n, w); });
  ByteReader r(buf);
  Node back = node_deserialize(r).value();
  EXPECT_EQ(back, n);
  const std::vector<SharedBytes>& keys = back.index().keys;
  EXPECT_EQ(keys[2].data(), keys[1].data() + 30);  // one after the other in one block
  // The two references are keys[1] and keys[2]. The short keys are stored inline and must not keep
  // the block alive.
  EXPECT_EQ(keys[1].use_count(), 2u);
  EXPECT_TRUE(keys[3].is_inline());
}

// The lengths are chosen to pass storage limits: 23 bytes is too long to be stored inline, and
// kMaxPackedLen + 1 is one byte over the packing limit.
TEST(NodeBody, LongStringsAreSharedAndAnyMergingByteIsTrue) {
  Node n;
  n.lo = SharedBytes(std::string(23, 'k'));
  n.data = Leaf(std::vector<SharedBytes>{SharedBytes(std::string(300, 'x'))},
                std::vector<SharedBytes>{SharedBytes(std::string(kMaxPackedLen + 1, 'v'))});
  Bytes buf = encode(node_serialized_size(n), [&](ByteWriter& w) { node_serialize(n, w); });
  // Byte 2 is the flag because next and merging_child are both 0 here and take one byte each.
  buf[2] = 7;  // merging
  ByteReader r(buf);
  Node back = node_deserialize(r).value();
  EXPECT_TRUE(back.merging);
  EXPECT_FALSE(back.lo.is_inline());
  EXPECT_EQ(back.leaf().key(0).size(), 300u);
  EXPECT_EQ(back.leaf().value(0).size(), kMaxPackedLen + 1);
  // Only the flag was altered in the buffer, so with it reset the node must equal the source
  // again.
  back.merging = false;
  EXPECT_EQ(back, n);
}

// Six zero bytes fill the header fields up to hi, which makes the seventh byte the data tag. Only
// 0 and 1 are known tags, so 2 must be refused.
TEST(NodeBody, BadDataTagAndHugeCountAreCorruption) {
  Bytes bad_tag = hex("00 00 00 00 00 00 02 00");
  ByteReader r1(bad_tag);
  EXPECT_FALSE(node_deserialize(r1).ok());
  // A leaf claiming 2^64-1 entries must fail before it allocates anything.
  Bytes huge = hex("00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF FF 01 61");
  ByteReader r2(huge);
  EXPECT_FALSE(node_deserialize(r2).ok());
}

struct LinkCase {
  Link link;
  const char* bytes;
};

// One case per link kind, whose tag is the first byte, 00 to 04. The intention link appears twice
// because its page id is a varint that grows from one to two bytes between 240 and 241.
std::vector<LinkCase> link_cases() {
  return {
      {Link::set(sb("ab"), sb("c")), "00 02 61 62 01 63"},
      {Link::del(sb("ab")), "01 02 61 62"},
      {Link::parent_merge_intention(240), "02 F0"},
      {Link::parent_merge_intention(241), "02 F1 01"},
      {Link::parent_merge_confirm(), "03"},
      {Link::child_merge_cap(), "04"},
  };
}

TEST(LinkBody, GoldenBytesAndRoundTrip) {
  for (const LinkCase& c : link_cases()) {
    SCOPED_TRACE(link_debug(c.link));
    Bytes want = hex(c.bytes);
    EXPECT_EQ(link_serialized_size(c.link), want.size());
    EXPECT_EQ(encode(want.size(), [&](ByteWriter& w) { link_serialize(c.link, w); }), want);
    ByteReader r(want);
    auto back = link_deserialize(r);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.link);
  }
  // The first tag value after the five in use.
  Bytes bad = hex("05");
  ByteReader r(bad);
  EXPECT_FALSE(link_deserialize(r).ok());
}

TEST(LinkBody, SerializedSizes) {
  // 307 = 1 for the tag, 1 + 3 for the key and 2 + 300 for the value, whose length needs a
  // two-byte varint.
  EXPECT_EQ(link_serialized_size(Link::set(sb("abc"), SharedBytes(std::string(300, 'v')))), 307u);
  EXPECT_EQ(link_serialized_size(Link::child_merge_cap()), 1u);
  EXPECT_EQ(link_serialized_size(Link::parent_merge_confirm()), 1u);
  EXPECT_EQ(link_serialized_size(Link::parent_merge_intention(240)), 2u);
  EXPECT_EQ(link_serialized_size(Link::parent_merge_intention(241)), 3u);
}

// The body is a plain run of name and root id pairs without a count, here 1 + 15 + 1 = 17 bytes.
TEST(MetaBody, GoldenDefaultTreeAndOrder) {
  Meta meta;
  meta.inner.emplace(sb("__vorl__default"), 7);
  Bytes want = hex("0F 5F 5F 76 6F 72 6C 5F 5F 64 65 66 61 75 6C 74 07");
  EXPECT_EQ(meta_serialized_size(meta), 17u);
  EXPECT_EQ(encode(17, [&](ByteWriter& w) { meta_serialize(meta, w); }), want);
  ByteReader r(want);
  EXPECT_EQ(meta_deserialize(r).value(), meta);

  // Inserted as b, a but written as a, b: the output follows name order, so equal tables give
  // equal bytes.
  Meta two;
  two.inner.emplace(sb("b"), 300);
  two.inner.emplace(sb("a"), 1);
  EXPECT_EQ(encode(meta_serialized_size(two), [&](ByteWriter& w) { meta_serialize(two, w); }),
            hex("01 61 01 01 62 F1 3C"));
}

// With no count in front, zero bytes are a valid empty table. For a repeated name the later pair
// wins, so "a" maps to 2 and not 1.
TEST(MetaBody, EmptyBodyAndRepeatedNameKeepsLast) {
  ByteReader empty(std::span<const std::uint8_t>{});
  EXPECT_TRUE(meta_deserialize(empty).value().inner.empty());
  Bytes repeated = hex("01 61 01 01 61 02");
  ByteReader r(repeated);
  Meta m = meta_deserialize(r).value();
  ASSERT_EQ(m.inner.size(), 1u);
  EXPECT_EQ(meta_lookup(m, sb("a").bytes()), std::optional<PageId>(2));
  // A name without its root id is corruption.
  Bytes cut = hex("01 61");
  ByteReader rc(cut);
  EXPECT_FALSE(meta_deserialize(rc).ok());
}

TEST(CounterAndBlobPointer, Golden) {
  EXPECT_EQ(encode(counter_serialized_size(0), [](ByteWriter& w) { counter_serialize(0, w); }), hex("00"));
  EXPECT_EQ(encode(counter_serialized_size(1000000), [](ByteWriter& w) { counter_serialize(1000000, w); }),
            hex("FA 40 42 0F"));
  // Unlike the varint counters, a blob pointer is a fixed eight-byte little-endian signed number,
  // so -2 is FE followed by seven FF.
  Bytes ptr = encode(kBlobPointerLen, [](ByteWriter& w) { blob_pointer_serialize(-2, w); });
  EXPECT_EQ(ptr, hex("FE FF FF FF FF FF FF FF"));
  ByteReader r(ptr);
  EXPECT_EQ(blob_pointer_deserialize(r).value(), -2);
}

TEST(DiskPtrCodec, GoldenAndRoundTrip) {
  struct Case {
    DiskPtr ptr;
    const char* bytes;
  };
  // A tag byte, 00 for inline or 01 for blob, then the offset as a varint: 524308 = 0x080014 gives
  // FA 14 00 08. A blob pointer adds its second number in eight fixed bytes, 77 being 4D and seven
  // zeros.
  const Case cases[] = {
      {DiskPtr::inline_at(0), "00 00"},
      {DiskPtr::inline_at(524308), "00 FA 14 00 08"},
      {DiskPtr::blob_at(241, 77), "01 F1 01 4D 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    Bytes want = hex(c.bytes);
    EXPECT_EQ(disk_ptr_serialized_size(c.ptr), want.size());
    EXPECT_EQ(encode(want.size(), [&](ByteWriter& w) { disk_ptr_serialize(c.ptr, w); }), want);
    ByteReader r(want);
    EXPECT_EQ(disk_ptr_deserialize(r).value(), c.ptr);
  }
  Bytes bad = hex("02 00");
  ByteReader r(bad);
  EXPECT_FALSE(disk_ptr_deserialize(r).ok());
}

// ---- robustness: no input crashes, hangs or allocates without bound

using Decoder = std::function<bool(std::span<const std::uint8_t>)>;

// Wraps a typed decode function so that decoders of different result types fit in one table. The
// wrapper checks what must hold for arbitrary input, that an error is Corruption and that no more
// than the input was consumed, and returns whether decoding succeeded.
template <typename T>
Decoder decoder(Result<T> (*f)(ByteReader&)) {
  return [f](std::span<const std::uint8_t> in) {
    ByteReader r(in);
    auto out = f(r);
    if (!out.ok()) {
      EXPECT_TRUE(out.error().template is<DbError::Corruption>());
    }
    EXPECT_LE(r.consumed(), in.size());
    return out.ok();
  };
}

struct Target {
  const char* name;
  Decoder decode;
  // Valid encodings, which must decode as they stand before they are cut or altered.
  std::vector<Bytes> goldens;
};

std::vector<Target> targets() {
  std::vector<Bytes> varints, links;
  for (const VarintCase& c : kVarints) varints.push_back(hex(c.bytes));
  for (const LinkCase& c : link_cases()) links.push_back(hex(c.bytes));
  Bytes long_string = hex("F1 01");
  // F1 01 is the length 241, so 241 filler bytes complete the string. This covers the two-byte
  // length prefix, which the three-byte string beside it does not reach.
  long_string.resize(2 + 241, 0x7A);
  return {
      {"varint", decoder<std::uint64_t>(+[](ByteReader& r) { return r.varint(); }), varints},
      {"byte_string",
       decoder<SharedBytes>(+[](ByteReader& r) { return r.byte_string(); }),
       {hex("03 61 62 63"), long_string}},
      {"node", decoder<Node>(&node_deserialize), {hex(kGoldenLeaf), hex(kGoldenIndex)}},
      {"link", decoder<Link>(&link_deserialize), links},
      {"meta", decoder<Meta>(&meta_deserialize), {hex("0F 5F 5F 76 6F 72 6C 5F 5F 64 65 66 61 75 6C 74 07")}},
      {"disk_ptr",
       decoder<DiskPtr>(&disk_ptr_deserialize),
       {hex("00 FA 14 00 08"), hex("01 F1 01 4D 00 00 00 00 00 00 00")}},
  };
}

TEST(DecoderRobustness, EveryPrefixOfEveryGolden) {
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    for (const Bytes& g : t.goldens) {
      EXPECT_TRUE(t.decode(g));
      // The result is ignored because a prefix may itself be valid, such as the empty prefix of a
      // meta body. The checks inside the decoder wrapper still run.
      for (std::size_t len = 0; len < g.size(); ++len) t.decode(std::span<const std::uint8_t>(g.data(), len));
    }
  }
}

TEST(DecoderRobustness, SeededRandomAndMutatedBytes) {
  // A fixed seed makes a failing input come up again on the next run.
  std::mt19937_64 rng(0x5eed);
  for (const Target& t : targets()) {
    SCOPED_TRACE(t.name);
    for (int i = 0; i < 2000; ++i) {
      Bytes b(rng() % 64);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      t.decode(b);
    }
    for (const Bytes& g : t.goldens) {
      for (int i = 0; i < 1000; ++i) {
        Bytes m = g;
        // Also keeps the modulo by m.size() below from dividing by zero.
        if (m.empty()) continue;
        // Overwrites one to three bytes. Positions may coincide and a new byte may equal the old
        // one, so the mutated input can still be valid and no particular outcome is expected.
        int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) m[rng() % m.size()] = static_cast<std::uint8_t>(rng());
        t.decode(m);
      }
    }
  }
}

}  // namespace
}  // namespace vorl
