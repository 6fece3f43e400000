#pragma once
// Values kept one per type, as shared read-only objects. Not synchronised:
// an owner that writes while others read wraps it in its own lock.

#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace support {

class TypeMap {
 public:
  // Keeps `value` unless a value of its type is there already; says which.
  template <class T>
  bool add(T value) {
    return values_.try_emplace(std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)))
        .second;
  }
  template <class T>
  const T* get() const noexcept {
    return static_cast<const T*>(find(typeid(T)));
  }
  bool contains(const std::type_info& type) const noexcept { return find(type) != nullptr; }
  const void* find(const std::type_info& type) const noexcept {
    const auto it = values_.find(std::type_index(type));
    return it == values_.end() ? nullptr : it->second.get();
  }
  bool empty() const noexcept { return values_.empty(); }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<const void>> values_;
};

}  // namespace support
