/*
 * Builds and queries the minimal perfect hash. Each key's SipHash output splits into a bucket
 * selector g and two factors f1 and f2. try_hash_key gives each bucket of about five keys a
 * displacement pair that sends every key to its own slot. build_perfect_hashes tries a fixed
 * sequence of hash keys until one places every key set. perfect_hash_slot repeats the same bucket
 * and slot arithmetic at lookup, so it must stay in step with hash_key_text and displace.
 */
#include "assets/perfect_hash.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "assets/siphash.h"

namespace quillmor::assets {
namespace {

// The bucket count is ceil(n / 5); 12 keys give 3 buckets.
constexpr std::size_t kKeysPerBucket = 5;
constexpr int kHashKeyCandidates = 64;

struct KeyHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};

KeyHashes hash_key_text(std::uint64_t hash_key, std::string_view key) noexcept {
  const SipHash128 h = siphash13_128(0, hash_key, core::as_bytes(key));
  // g is the upper half of h1, f1 the lower half of h1 and f2 the lower half of h2.
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1), static_cast<std::uint32_t>(h.h2)};
}

// Unsigned 32-bit arithmetic wraps, which the lookup formula relies on.
std::uint32_t displace(const KeyHashes& h, DisplacementPair d) noexcept { return h.f1 * d.d1 + h.f2 + d.d2; }

// The hash keys to try, in a fixed order: the splitmix64 sequence from a fixed seed.
std::uint64_t hash_key_candidate(int attempt) noexcept {
  // Each candidate depends only on `attempt`, so the same key sets always get the same hash key.
  std::uint64_t z = 0x51554c4c4d4f5221ULL + static_cast<std::uint64_t>(attempt + 1) * 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Places the buckets, largest first, each at the first (d1, d2) in row order
// that puts all its keys into distinct free slots.
std::optional<PerfectHashLayout> try_hash_key(std::span<const std::string> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  // There are as many slots as keys, which is what makes the map minimal.
  const auto slots = static_cast<std::uint32_t>(n);

  std::vector<KeyHashes> hashes;
  hashes.reserve(n);
  std::vector<std::vector<std::size_t>> buckets(bucket_count);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(hash_key_text(hash_key, keys[i]));
    buckets[hashes.back().g % static_cast<std::uint32_t>(bucket_count)].push_back(i);
  }
  std::vector<std::size_t> order(bucket_count);
  for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
  // Large buckets are placed while most slots are still free. The stable sort keeps equal-sized
  // buckets in index order, so the result is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  PerfectHashLayout layout{hash_key, std::vector<DisplacementPair>(bucket_count), std::vector<std::size_t>(n, kFree)};
  // try_mark[slot] == attempt marks a slot already taken by the current attempt.
  std::vector<std::uint64_t> try_mark(n, 0);
  // The counter grows with every (d1, d2) tried, so marks left by earlier tries never need
  // clearing. The first try uses 1, so the initial zeros never read as marks.
  std::uint64_t attempt = 0;
  std::vector<std::uint32_t> placed;

  for (const std::size_t b : order) {
    const auto& members = buckets[b];
    // An empty bucket keeps the pair {0, 0}; lookup never selects it for a stored key.
    if (members.empty()) continue;
    bool done = false;
    // Pairs are tried in row order over [0, n) x [0, n), which is up to n² tries for one bucket.
    for (std::uint32_t d1 = 0; d1 < slots && !done; ++d1) {
      for (std::uint32_t d2 = 0; d2 < slots && !done; ++d2) {
        ++attempt;
        placed.clear();
        for (const std::size_t key : members) {
          const std::uint32_t slot = displace(hashes[key], {d1, d2}) % slots;
          // A try fails on a slot taken by an earlier bucket, or on two members of this bucket
          // landing in the same slot.
          if (layout.slot_keys[slot] != kFree || try_mark[slot] == attempt) break;
          try_mark[slot] = attempt;
          placed.push_back(slot);
        }
        // A partial try wrote nothing to slot_keys, so moving on to the next pair needs no undo.
        if (placed.size() != members.size()) continue;
        layout.displacements[b] = {d1, d2};
        for (std::size_t k = 0; k < members.size(); ++k) layout.slot_keys[placed[k]] = members[k];
        done = true;
      }
    }
    // One bucket with no working pair rejects the whole hash key.
    if (!done) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const DisplacementPair> displacements,
                                             std::size_t entry_count, std::string_view key) noexcept {
  // An empty key set builds a layout with no pairs, which this check treats as holding no keys.
  // Otherwise every text gets some slot, and the caller must compare the stored key.
  if (displacements.empty() || entry_count == 0) return std::nullopt;
  const KeyHashes h = hash_key_text(hash_key, key);
  const DisplacementPair d = displacements[h.g % static_cast<std::uint32_t>(displacements.size())];
  return displace(h, d) % static_cast<std::uint32_t>(entry_count);
}

std::expected<std::vector<PerfectHashLayout>, std::string> build_perfect_hashes(
    std::span<const std::vector<std::string>> key_sets) {
  for (const auto& keys : key_sets) {
    std::unordered_set<std::string_view> seen;
    for (const auto& key : keys) {
      // Two equal keys always hash to the same slot, so no hash key could separate them; they are
      // rejected before any search.
      if (!seen.insert(key).second) return std::unexpected("the key \"" + key + "\" appears more than once");
    }
    if (keys.size() > std::numeric_limits<std::uint32_t>::max()) return std::unexpected("too many keys for 32-bit slots");
  }
  // Every set must be placed under the same hash key; the first set that fails moves the search to
  // the next candidate.
  for (int attempt = 0; attempt < kHashKeyCandidates; ++attempt) {
    const std::uint64_t hash_key = hash_key_candidate(attempt);
    std::vector<PerfectHashLayout> layouts;
    for (const auto& keys : key_sets) {
      auto layout = try_hash_key(keys, hash_key);
      if (!layout) break;
      layouts.push_back(std::move(*layout));
    }
    if (layouts.size() == key_sets.size()) return layouts;
  }
  return std::unexpected("no hash key among the candidates separates the keys");
}

}  // namespace quillmor::assets
