// Node and varint encoding throughput, each against a memcpy of the same bytes.
//
// Every encode/decode benchmark has a memcpy twin over a buffer of exactly the encoded
// size; after the run one "ratio" line per pair prints codec time / memcpy time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/node.h"
#include "base/serialization.h"
#include "bench/ratio_reporter.h"

namespace vorl {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes i in base 16 with the letters 'a' to 'p', lowest digit in the last byte, over a filler of
// 'k', so keys of one length sort in the order of i. For i = 18 and len = 16 the digits are 1 and
// 2, giving "kkkkkkkkaaaaaabc".
SharedBytes key_of(std::size_t i, std::size_t len) {
  std::string k(len, 'k');
  // The test against len keeps the index from wrapping below zero for keys shorter than 8 bytes.
  // Eight digits hold 32 bits of i, so larger indices would repeat earlier keys.
  for (std::size_t b = 0; b < 8 && b < len; ++b) k[len - 1 - b] = static_cast<char>('a' + (i >> (4 * b)) % 16);
  return SharedBytes(k);
}

Node make_leaf16() {
  Node n;
  n.next = 1234;
  n.lo = SharedBytes(std::string("topic/a"));
  n.hi = SharedBytes(std::string("topic/z"));
  // Matches the length of "topic/", the part that lo and hi have in common.
  n.prefix_len = 6;
  std::vector<SharedBytes> keys;
  std::vector<SharedBytes> values;
  for (std::size_t i = 0; i < 16; ++i) {
    keys.push_back(key_of(i, 16));
    values.push_back(SharedBytes(std::string(100, static_cast<char>('v' + i % 3))));
  }
  n.data = Leaf(keys, values);
  return n;
}

Node make_index256() {
  Node n;
  Index x;
  for (std::size_t i = 0; i < 256; ++i) {
    // The empty key sorts before the 12-byte ones, so the 256 keys are in ascending order from the
    // first slot on.
    x.keys.push_back(i == 0 ? SharedBytes() : key_of(i, 12));
    x.pointers.push_back(1000 + i * 37);
  }
  n.data = std::move(x);
  return n;
}

// The buffer gets its full size before the writer is laid over it. main takes the size of this
// result as the length of the memcpy baseline.
Bytes encode_node(const Node& n) {
  Bytes out(node_serialized_size(n));
  ByteWriter w(out);
  node_serialize(n, w);
  return out;
}

// Mixed-width values, as page ids, lengths and lsns are in the log.
std::vector<std::uint64_t> varint_values() {
  // The fixed seed matters: varint_bytes() and both varint benchmarks call this separately, and a
  // buffer sized from one call must fit the values of another.
  std::mt19937_64 rng(42);
  std::vector<std::uint64_t> v(4096);
  // The second draw shifts by 0 to 63, which stays below the width of the type and spreads the
  // magnitudes: a shift of 60 leaves a value under 16, a shift of 0 keeps all 64 bits.
  for (auto& x : v) x = rng() >> (rng() % 64);
  return v;
}

// The node and the buffer are made outside the loop, so their construction is not timed. A new
// writer in each iteration starts again at the front of the same buffer.
void BM_NodeSerialize(benchmark::State& state, Node (*make)()) {
  Node n = make();
  Bytes out(node_serialized_size(n));
  for (auto _ : state) {
    ByteWriter w(out);
    node_serialize(n, w);
    // Exposing the pointer and then clobbering memory makes the stores count as observed; without
    // the pair the compiler could drop the encoding as dead work.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Encodes once, then decodes the same bytes through a new reader each time. The result is
// destroyed at the end of the loop body, so the time covers building and tearing down the node.
void BM_NodeDeserialize(benchmark::State& state, Node (*make)()) {
  Bytes in = encode_node(make());
  for (auto _ : state) {
    ByteReader r(in);
    auto node = node_deserialize(r);
    benchmark::DoNotOptimize(node);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Memcpy(benchmark::State& state, std::size_t size) {
  Bytes src(size, 0x5A), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The exact encoded length of varint_values(), shared by the encode buffer, the decode input and
// the memcpy baseline.
std::size_t varint_bytes() {
  std::size_t total = 0;
  for (auto v : varint_values()) total += varint_size(v);
  return total;
}

void BM_VarintEncode(benchmark::State& state) {
  auto values = varint_values();
  Bytes out(varint_bytes());
  for (auto _ : state) {
    ByteWriter w(out);
    for (auto v : values) w.varint(v);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

void BM_VarintDecode(benchmark::State& state) {
  auto values = varint_values();
  Bytes in(varint_bytes());
  ByteWriter w(in);
  // Fills the input outside the timed loop; the decoder below stops only when the reader is empty,
  // so the buffer must hold these values and no spare bytes.
  for (auto v : values) w.varint(v);
  for (auto _ : state) {
    ByteReader r(in);
    std::uint64_t sum = 0;
    while (!r.empty()) sum += r.varint().value();
    // Keeping the sum alive forces each decoded value to be computed.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

// Pairs of (codec benchmark, memcpy baseline) by name.
const std::pair<const char*, const char*> kPairs[] = {
    {"NodeSerialize/leaf16", "Memcpy/leaf16"},
    {"NodeDeserialize/leaf16", "Memcpy/leaf16"},
    {"NodeSerialize/index256", "Memcpy/index256"},
    {"NodeDeserialize/index256", "Memcpy/index256"},
    {"VarintEncode", "Memcpy/varints"},
    {"VarintDecode", "Memcpy/varints"},
};

}  // namespace
}  // namespace vorl

int main(int argc, char** argv) {
  using namespace vorl;
  // Sizes are measured up front because the memcpy benchmarks take them as registration arguments.
  std::size_t leaf_size = encode_node(make_leaf16()).size();
  std::size_t index_size = encode_node(make_index256()).size();
  // The registered names have to match the strings in kPairs, which is how a codec run is tied to
  // its baseline.
  benchmark::RegisterBenchmark("NodeSerialize/leaf16", BM_NodeSerialize, &make_leaf16);
  benchmark::RegisterBenchmark("NodeDeserialize/leaf16", BM_NodeDeserialize, &make_leaf16);
  benchmark::RegisterBenchmark("Memcpy/leaf16", BM_Memcpy, leaf_size);
  benchmark::RegisterBenchmark("NodeSerialize/index256", BM_NodeSerialize, &make_index256);
  benchmark::RegisterBenchmark("NodeDeserialize/index256", BM_NodeDeserialize, &make_index256);
  benchmark::RegisterBenchmark("Memcpy/index256", BM_Memcpy, index_size);
  benchmark::RegisterBenchmark("VarintEncode", BM_VarintEncode);
  benchmark::RegisterBenchmark("VarintDecode", BM_VarintDecode);
  benchmark::RegisterBenchmark("Memcpy/varints", BM_Memcpy, varint_bytes());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::RatioReporter reporter(kPairs, "memcpy time");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Ratios need the times of finished runs, so this comes after the benchmarks have gone through
  // the reporter.
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
