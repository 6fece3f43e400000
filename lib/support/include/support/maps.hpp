#pragma once
// Map helpers the libraries share.

#include <optional>
#include <utility>

namespace support {

// Puts `value` under `key`, replacing what was there, and returns the
// replaced value (nullopt when the key was new).
template <class Map, class Key, class Value>
std::optional<typename Map::mapped_type> insert_or_replace(Map& map, Key&& key, Value&& value) {
  auto [it, inserted] = map.try_emplace(std::forward<Key>(key), std::forward<Value>(value));
  if (inserted) return std::nullopt;
  std::optional<typename Map::mapped_type> replaced = std::move(it->second);
  it->second = std::forward<Value>(value);
  return replaced;
}

}  // namespace support
