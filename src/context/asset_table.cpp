/*
 * Wraps a table of Brotli-compressed assets in the shell's Assets interface and computes the three
 * hash words of a key under a given map key. Assets are decompressed on every request, whether by
 * path or while iterating, and nothing decompressed is kept. The CSP hashes for a page are served
 * before the global ones.
 */
#include "context/asset_table.hpp"

#include <brotli/decode.h>

namespace context {
namespace {

// Shifts and multiplies that spread each input bit over the whole word.
std::uint64_t mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// The whole input is handed over at once, so the loop only drains output in 16 KiB chunks. Any
// other result ends the loop: the stream finished, ran out of input, or failed.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stored) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = stored.size();
  const std::uint8_t* next_in = stored.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[16384];
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
  }
  // Freed before the result check, so the decoder is released on every exit.
  BrotliDecoderDestroyInstance(state);
  // Truncated or corrupt data is no asset.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

class AssetEntries final : public deskview::AssetIterator {
 public:
  explicit AssetEntries(const AssetTable& table) : table_(table) {}
  std::optional<std::pair<std::string, std::vector<std::uint8_t>>> next() override {
    // An entry that fails to decode is skipped, not reported. index_ has already moved past it, so
    // the iteration yields only entries that decompress.
    while (index_ < table_.assets.entries.size()) {
      const auto& [path, stored] = table_.assets.entries[index_++];
      if (auto bytes = decompress(stored)) return std::pair{std::string(path), std::move(*bytes)};
    }
    return std::nullopt;
  }

 private:
  const AssetTable& table_;
  std::size_t index_ = 0;
};

class PageHashes final : public deskview::CspHashIterator {
 public:
  PageHashes(const std::vector<std::string_view>* page, const std::vector<std::string_view>& global)
      : page_(page), global_(global) {}
  std::optional<std::string> next() override {
    // page_ may be null, and then only the global list is served.
    if (page_ && page_index_ < page_->size()) return std::string((*page_)[page_index_++]);
    if (global_index_ < global_.size()) return std::string(global_[global_index_++]);
    return std::nullopt;
  }

 private:
  const std::vector<std::string_view>* page_;
  const std::vector<std::string_view>& global_;
  std::size_t page_index_ = 0;
  std::size_t global_index_ = 0;
};

class AssetBox final : public deskview::Assets {
 public:
  explicit AssetBox(AssetTable table) : table_(std::move(table)) {}

  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override {
    const auto* stored = table_.assets.get(path);
    if (!stored) return std::nullopt;
    return decompress(*stored);
  }
  // The iterations refer to the table, which the box owns: the shell keeps
  // the box for as long as it runs.
  std::unique_ptr<deskview::AssetIterator> iter() const override {
    return std::make_unique<AssetEntries>(table_);
  }
  std::unique_ptr<deskview::CspHashIterator> csp_hashes(std::string_view page) const override {
    return std::make_unique<PageHashes>(table_.csp_hashes.get(page), table_.global_csp_hashes);
  }

 private:
  AssetTable table_;
};

}  // namespace

PerfectHashes perfect_hashes(std::string_view key, std::uint64_t hash_key) noexcept {
  // FNV-1a over the bytes, started from the map's key, then mixed twice
  // for two independent words.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ hash_key;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = mix(h);
  const std::uint64_t b = mix(h ^ 0x9e3779b97f4a7c15ULL);
  // The first two words are the high and low halves of one mix; the third is the low half of the
  // other.
  return {static_cast<std::uint32_t>(a >> 32), static_cast<std::uint32_t>(a),
          static_cast<std::uint32_t>(b)};
}

std::unique_ptr<deskview::Assets> box_asset_table(AssetTable table) {
  return std::make_unique<AssetBox>(std::move(table));
}

}  // namespace context
