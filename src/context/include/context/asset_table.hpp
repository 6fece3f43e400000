#pragma once
// The web assets built into the program, each stored Brotli-compressed
// under its path, with the content-security hashes recorded for pages.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "deskview/settings.hpp"

namespace context {

// The lookup hashes of a key under a map's hash key: `g` picks the
// displacement pair, `f1` and `f2` place the key with it.
struct PerfectHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};
PerfectHashes perfect_hashes(std::string_view key, std::uint64_t hash_key) noexcept;

// A read-only map whose layout is computed ahead of time: a key's slot is
// (d2 + f1 * d1 + f2) mod the number of entries, with (d1, d2) the
// displacement pair at g mod the number of pairs (32-bit wrapping
// arithmetic). A lookup is one hash and one comparison.
template <class V>
struct PerfectHashMap {
  std::uint64_t hash_key = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::pair<std::string_view, V>> entries;

  const V* get(std::string_view key) const noexcept {
    if (entries.empty() || displacements.empty()) return nullptr;
    const PerfectHashes h = perfect_hashes(key, hash_key);
    const auto [d1, d2] = displacements[h.g % displacements.size()];
    const std::uint32_t slot = (d2 + h.f1 * d1 + h.f2) % static_cast<std::uint32_t>(entries.size());
    const auto& entry = entries[slot];
    return entry.first == key ? &entry.second : nullptr;
  }
};

struct AssetTable {
  // Path -> Brotli-compressed bytes.
  PerfectHashMap<std::span<const std::uint8_t>> assets;
  // Page path -> that page's hashes.
  PerfectHashMap<std::vector<std::string_view>> csp_hashes;
  // Hashes that apply to every page.
  std::vector<std::string_view> global_csp_hashes;
};

// Moves the table into the box through which the shell reads it.
std::unique_ptr<deskview::Assets> box_asset_table(AssetTable table);

}  // namespace context
