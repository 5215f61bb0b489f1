#pragma once
// A minimal perfect hash over text keys in the "hash, displace" scheme.
//
// A key's bytes are hashed with SipHash-1-3-128 under the key words (0, hash
// key); the upper 32 bits of the first half choose a displacement pair
// (d1, d2), and slot = (f1 * d1 + f2 + d2) mod entry count in 32-bit
// wrap-around arithmetic, f1 and f2 being the lower 32 bits of the two
// halves. Every key of the map lands in its own slot; any other text lands in
// some slot too, so a lookup is a hit only when the stored key is equal.
// A map without displacement pairs holds no keys.
//
// `build_perfect_hashes` finds one hash key and, per key set, displacements
// that place that set. It is deterministic: the same key sets in the same
// order give the same layouts.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmor::assets {

struct DisplacementPair {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
  friend bool operator==(const DisplacementPair&, const DisplacementPair&) = default;
};

// The slot `key` hashes to, or nothing when there are no pairs or no entries.
std::optional<std::size_t> perfect_hash_slot(std::uint64_t hash_key, std::span<const DisplacementPair> displacements,
                                             std::size_t entry_count, std::string_view key) noexcept;

template <typename Value>
struct KeyedEntry {
  std::string_view key;
  Value value;
};

// A read-only map whose arrays live elsewhere (usually static data); cheap to copy.
template <typename Value>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::span<const DisplacementPair> displacements;
  std::span<const KeyedEntry<Value>> entries;  // in slot order

  // The entry stored under exactly `key` (same bytes, same length), if any.
  const KeyedEntry<Value>* find(std::string_view key) const noexcept {
    const auto slot = perfect_hash_slot(hash_key, displacements, entries.size(), key);
    if (!slot) return nullptr;
    const KeyedEntry<Value>& entry = entries[*slot];
    return entry.key == key ? &entry : nullptr;
  }
};

struct PerfectHashLayout {
  std::uint64_t hash_key = 0;
  std::vector<DisplacementPair> displacements;  // about one pair per five keys
  std::vector<std::size_t> slot_keys;           // slot_keys[slot] = index of the input key stored there
};

// One layout per key set, all with the same hash key (the first candidate, in
// a fixed order, that places every set), or why there is none: a set repeats a
// key, or no candidate worked (which does not happen for distinct keys in practice).
std::expected<std::vector<PerfectHashLayout>, std::string> build_perfect_hashes(
    std::span<const std::vector<std::string>> key_sets);

}  // namespace quillmor::assets
