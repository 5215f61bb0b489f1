/*
 * Tests build_perfect_hashes and PerfectHashMap. For each key set, the builder gives a hash key,
 * one displacement pair per five keys (rounded up), and a slot order that is a permutation of the
 * key indices. Entries placed in that slot order must then be found by their exact key only. It
 * also checks that building is repeatable, that sets share one hash key and that a repeated key is
 * refused by name. Finally, the fixture table's asset and page maps must resolve every one of
 * their own keys.
 */
#include "assets/perfect_hash.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "assets/embedded_asset_table.h"

namespace quillmor::assets {
namespace {

std::vector<std::string> asset_like_keys(std::size_t n) {
  std::vector<std::string> keys;
  // For example, i = 2 gives "/assets/chunk-15838.js".
  for (std::size_t i = 0; i < n; ++i) keys.push_back("/assets/chunk-" + std::to_string(i * 7919) + ".js");
  return keys;
}

TEST(PerfectHash, EveryKeyOfASetHasItsOwnSlot) {
  // The sizes cover empty, single, both sides of a multiple of five (5 and 6), and large sets.
  for (const std::size_t n : {0u, 1u, 2u, 5u, 6u, 97u, 2000u}) {
    const std::vector<std::vector<std::string>> sets{asset_like_keys(n)};
    auto built = build_perfect_hashes(sets);
    ASSERT_TRUE(built) << built.error();
    const PerfectHashLayout& layout = built->at(0);
    const auto& keys = sets[0];

    // For example, n = 6 gives 2 pairs, n = 97 gives 20, and n = 0 gives none.
    EXPECT_EQ(layout.displacements.size(), (n + 4) / 5) << n;
    std::vector<std::size_t> sorted = layout.slot_keys;
    std::ranges::sort(sorted);
    // Once sorted, slot_keys must read 0..n-1, so each key index takes exactly one slot.
    for (std::size_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i) << "not a permutation, n=" << n;

    std::vector<KeyedEntry<std::size_t>> entries;
    // Slot i holds keys[slot_keys[i]], which is the order find expects its entries in.
    for (const std::size_t k : layout.slot_keys) entries.push_back({keys[k], k});
    const PerfectHashMap<std::size_t> map{layout.hash_key, layout.displacements, entries};
    for (std::size_t k = 0; k < n; ++k) {
      const auto* entry = map.find(keys[k]);
      ASSERT_NE(entry, nullptr) << keys[k];
      EXPECT_EQ(entry->value, k);
    }
    EXPECT_EQ(map.find("/assets/not-a-chunk.js"), nullptr);
    // An unknown key and the empty key both miss.
    EXPECT_EQ(map.find(""), nullptr);
  }
}

TEST(PerfectHash, SameKeysGiveTheSameLayout) {
  const std::vector<std::vector<std::string>> sets{asset_like_keys(300), {"/index.html", "/help/index.html"}};
  auto first = build_perfect_hashes(sets);
  auto second = build_perfect_hashes(sets);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ((*first)[s].hash_key, (*second)[s].hash_key);
    EXPECT_EQ((*first)[s].displacements, (*second)[s].displacements);
    EXPECT_EQ((*first)[s].slot_keys, (*second)[s].slot_keys);
  }
  // Both sets share one hash key.
  EXPECT_EQ((*first)[0].hash_key, (*first)[1].hash_key);
}

TEST(PerfectHash, RefusesARepeatedKey) {
  const std::vector<std::vector<std::string>> sets{{"/a.js", "/b.js", "/a.js"}};
  auto built = build_perfect_hashes(sets);
  ASSERT_FALSE(built);
  // The error text names the repeated key.
  EXPECT_NE(built.error().find("/a.js"), std::string::npos);
}

TEST(PerfectHash, AMapWithoutDisplacementsHasNoKeys) {
  const KeyedEntry<int> entries[] = {{"/index.html", 1}};
  const PerfectHashMap<int> map{0, {}, entries};
  // With no displacement pairs, nothing is found, even though the only entry's key matches.
  EXPECT_EQ(map.find("/index.html"), nullptr);
  EXPECT_FALSE(perfect_hash_slot(0, {}, 1, "/index.html"));
}

TEST(PerfectHash, FixtureTableFindsEveryKeyAndOnlyExactKeys) {
  const EmbeddedAssetTable table = embedded_asset_table();
  ASSERT_FALSE(table.stored_assets().empty());
  for (const auto& entry : table.stored_assets()) {
    // find returns a pointer into the table's own entry storage, so comparing addresses checks
    // that the right slot was hit.
    EXPECT_EQ(table.assets.find(entry.key), &entry) << entry.key;
    std::string upper(entry.key);
    // Only ASCII a-z are raised; other bytes, such as those of a non-ASCII name, stay as they are.
    std::ranges::transform(upper, upper.begin(), [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    EXPECT_EQ(table.assets.find(upper), nullptr) << upper;
    EXPECT_EQ(table.assets.find(std::string(entry.key) + "/"), nullptr);
  }
  // The page map is checked the same way as the asset map, by entry address.
  for (const auto& page : table.pages.entries) EXPECT_EQ(table.pages.find(page.key), &page) << page.key;
}

}  // namespace
}  // namespace quillmor::assets
