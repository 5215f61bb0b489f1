// Cost of answering one request for a ~100 KB script from the embedded asset
// table (perfect-hash lookup + brotli decode into a fresh buffer), against a
// reference that keeps the same bytes uncompressed in a std::unordered_map
// (hash lookup + memcpy into a fresh buffer). The last line prints the ratio.
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>
#include <brotli/encode.h>

#include "assets/embedded_asset_table.h"
#include "recording_reporter.h"

namespace {

using namespace quillmor;

// The key of the 100 KB script; both benchmarks look up only this key, and the table's other 59
// keys only populate the hash layout.
constexpr std::string_view kScriptKey = "/assets/index-4f9c2a.js";

// Minified-looking script text: a fixed pseudo-random mix of identifiers,
// literals and punctuation, so that it compresses about as a real bundle does.
std::string synthetic_script(std::size_t size) {
  static const char* const words[] = {"function", "return", "const", "let", "this", "map", "layer", "source",
                                      "feature", "geometry", "coordinates", "zoom", "style", "paint", "=>",
                                      "new", "Promise", "await", "async", "null", "undefined", "if", "else"};
  // A fixed seed, restarted on every call, so each text is a prefix of the same stream: a
  // 2000-byte chunk equals the script's first 2000 bytes.
  std::mt19937 random(42);
  std::string out;
  while (out.size() < size) {
    switch (random() % 6) {
      case 0: out += words[random() % std::size(words)]; break;
      case 1: out += "e" + std::to_string(random() % 500); break;
      case 2: out += std::to_string(random() % 100000); break;
      case 3: out += "\"" + std::string(words[random() % std::size(words)]) + "-" + std::to_string(random() % 50) + "\""; break;
      // Appends one of the ten punctuation characters.
      case 4: out += "(){};,.:[]"[random() % 10]; break;
      default: out += ' '; break;
    }
  }
  // The last token can overshoot: at 102,399 bytes, adding "function" gives 102,407, cut back here
  // to 102,400.
  out.resize(size);
  return out;
}

core::Bytes compress(std::string_view text) {
  // The buffer starts at Brotli's worst-case bound, then shrinks to the written size after
  // encoding.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  core::Bytes out(size);
  // Quality 11 is Brotli's highest, and window 22 means a 4 MB window, so the stored sizes are as
  // small as this encoder makes them.
  BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                        &size, out.data());
  out.resize(size);
  return out;
}

// A table of 60 files like a front-end build's, held for the whole run.
struct BenchTable {
  std::vector<std::string> keys;
  std::vector<std::string> texts;
  std::vector<core::Bytes> stored;
  std::vector<assets::DisplacementPair> displacements;
  std::vector<assets::StoredAsset> entries;
  assets::EmbeddedAssetTable table;

  BenchTable() {
    keys.emplace_back(kScriptKey);
    texts.push_back(synthetic_script(100 * 1024));
    for (int i = 0; i < 59; ++i) {
      keys.push_back("/assets/chunk-" + std::to_string(i) + ".js");
      texts.push_back(synthetic_script(2000 + 100 * static_cast<std::size_t>(i)));
    }
    for (const auto& text : texts) stored.push_back(compress(text));
    const std::vector<std::vector<std::string>> key_sets{keys};
    // The layout of the only key set passed in.
    auto layout = std::move(assets::build_perfect_hashes(key_sets).value()[0]);
    displacements = layout.displacements;
    // slot_keys gives, for each hash slot in order, the index of the key placed there, so entries
    // line up with the slots the lookup computes.
    for (const std::size_t i : layout.slot_keys) entries.push_back({keys[i], stored[i]});
    table.assets = {layout.hash_key, displacements, entries};
  }
};

const BenchTable& bench_table() {
  // Built on the first call, which each benchmark makes before its timed loop, so building and
  // compressing are never timed.
  static const BenchTable table;
  return table;
}

void EmbeddedLookupAndDecode(benchmark::State& state) {
  const auto& table = bench_table().table;
  for (auto _ : state) {
    auto bytes = table.get_embedded_asset(kScriptKey);
    // Keeps the decoded result alive so the lookup and decode cannot be optimised away.
    benchmark::DoNotOptimize(bytes->data());
  }
}
BENCHMARK(EmbeddedLookupAndDecode);

void ReferenceMapLookupAndCopy(benchmark::State& state) {
  // Built once per benchmark run, outside the timed loop, from the uncompressed texts.
  std::unordered_map<std::string, core::Bytes> files;
  for (std::size_t i = 0; i < bench_table().keys.size(); ++i) {
    const auto& text = bench_table().texts[i];
    files.emplace(bench_table().keys[i], core::Bytes(text.begin(), text.end()));
  }
  for (auto _ : state) {
    // The std::string built from the key on each iteration is part of the timed cost.
    const core::Bytes& stored = files.find(std::string(kScriptKey))->second;
    core::Bytes bytes(stored.size());
    std::memcpy(bytes.data(), stored.data(), stored.size());
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(ReferenceMapLookupAndCopy);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double embedded = reporter.time_of("EmbeddedLookupAndDecode");
  const double reference = reporter.time_of("ReferenceMapLookupAndCopy");
  // If a filter skipped both benchmarks, this call builds the table here.
  const auto& script = bench_table();
  std::printf("script: %zu bytes stored as %zu\n", script.texts[0].size(), script.stored[0].size());
  // A benchmark removed by a filter reports no time, so a ratio needs both; 30,000 ns against
  // 5,000 ns prints 6.0.
  if (embedded > 0 && reference > 0) {
    std::printf("ratio embedded/reference: %.1f (embedded lookup+decode %.0f ns, unordered_map lookup+memcpy %.0f ns)\n",
                embedded / reference, embedded, reference);
  } else {
    std::printf("ratio embedded/reference: n/a (a benchmark was filtered out)\n");
  }
  return 0;
}
