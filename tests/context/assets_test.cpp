/*
 * Tests the asset table: an empty table, a one-entry table whose Brotli-compressed page comes back
 * decompressed along with its CSP hashes, a table whose stored bytes cannot be decoded, and the
 * perfect-hash map that places keys by displacement. Tables are filled field by field, then
 * wrapped with box_asset_table and queried only through the box.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "context/asset_table.hpp"

namespace {

// The size variable goes in as the buffer's capacity and comes back as the number of bytes
// written, so the resize trims the vector to the real stream.
std::vector<std::uint8_t> compress(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                    &size, out.data()));
  out.resize(size);
  return out;
}

// Turns text into a byte vector so it compares directly with what get and iter return.
std::vector<std::uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(AssetTable, EmptyTableAnswersNothing) {
  auto box = context::box_asset_table({});
  box->setup();
  for (const char* path : {"index.html", "", "a/b/c.js"}) {
    EXPECT_FALSE(box->get(path).has_value()) << path;
    // With no per-path and no global hashes, the hash iterator is empty for every path.
    EXPECT_FALSE(box->csp_hashes(path)->next().has_value()) << path;
  }
  auto all = box->iter();
  EXPECT_FALSE(all->next().has_value());
  EXPECT_FALSE(all->next().has_value());  // stays exhausted
}

// A one-entry table: every key lands in the only slot, so the stored key
// decides.
TEST(AssetTable, StoredAssetsComeBackDecompressed) {
  const std::string page = "<!doctype html><title>x</title>" + std::string(500, 'a');
  const std::vector<std::uint8_t> stored = compress(page);
  // The first half of a valid stream cannot be decoded, so the table must refuse it.
  const std::vector<std::uint8_t> corrupt(stored.begin(), stored.begin() + stored.size() / 2);

  context::AssetTable table;
  table.assets.hash_key = 12345;
  table.assets.displacements = {{0, 0}};
  table.assets.entries = {{"index.html", stored}};
  table.csp_hashes.displacements = {{0, 0}};
  table.csp_hashes.entries = {{"index.html", {"'sha256-page'"}}};
  table.global_csp_hashes = {"'sha256-global'"};
  auto box = context::box_asset_table(std::move(table));

  EXPECT_EQ(box->get("index.html"), bytes(page));
  // A key that shares the only slot but differs from the stored key is still a miss, so the full
  // key is compared, not just the slot.
  EXPECT_FALSE(box->get("index.htm").has_value());
  EXPECT_FALSE(box->get("").has_value());

  auto all = box->iter();
  auto first = all->next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, "index.html");
  EXPECT_EQ(first->second, bytes(page));
  EXPECT_FALSE(all->next().has_value());

  std::vector<std::string> hashes;
  for (auto it = box->csp_hashes("index.html"); auto h = it->next();) hashes.push_back(*h);
  // Hashes for the path come before the global ones.
  EXPECT_EQ(hashes, (std::vector<std::string>{"'sha256-page'", "'sha256-global'"}));
  hashes.clear();
  for (auto it = box->csp_hashes("other.html"); auto h = it->next();) hashes.push_back(*h);
  // A path with no entry still gets the global hashes.
  EXPECT_EQ(hashes, (std::vector<std::string>{"'sha256-global'"}));

  context::AssetTable broken;
  broken.assets.displacements = {{0, 0}};
  broken.assets.entries = {{"index.html", corrupt}};
  auto broken_box = context::box_asset_table(std::move(broken));
  EXPECT_FALSE(broken_box->get("index.html").has_value());
  // For this one-entry table, a stream that fails to decode is missing from iteration as well as
  // from get.
  EXPECT_FALSE(broken_box->iter()->next().has_value());
}

TEST(AssetTable, PerfectHashLookupPlacesKeysByTheirDisplacement) {
  // Two entries; find the slot each key takes under a displacement of
  // (0, 0) and lay the table out accordingly when they differ.
  const std::uint64_t key = 7;
  // The test lays the table out by f2 modulo the entry count, so lookup must use that slot when
  // the single displacement is (0, 0).
  auto slot = [&](std::string_view k) { return context::perfect_hashes(k, key).f2 % 2; };
  std::string a = "a.js", b;
  // Starting with b empty forces at least one try: b0.js, b1.js and so on until one lands in the
  // other slot.
  for (int i = 0; b.empty() || slot(b) == slot(a); ++i) b = "b" + std::to_string(i) + ".js";
  context::PerfectHashMap<int> map;
  map.hash_key = key;
  map.displacements = {{0, 0}};
  map.entries.resize(2);
  map.entries[slot(a)] = {a, 1};
  map.entries[slot(b)] = {b, 2};
  ASSERT_NE(map.get(a), nullptr);
  EXPECT_EQ(*map.get(a), 1);
  ASSERT_NE(map.get(b), nullptr);
  EXPECT_EQ(*map.get(b), 2);
  // c.js falls in one of the two slots, but the stored key there differs.
  EXPECT_EQ(map.get("c.js"), nullptr);
}

}  // namespace
