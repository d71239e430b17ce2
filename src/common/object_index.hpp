#pragma once
// Key-by-key filling of a JSON object in linear time. nlohmann's ordered objects find a key by
// scanning every key before it, so building or merging an object of n keys through them costs
// n^2; this index keeps a hash set of entry positions beside the object once it grows.
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/json_text.hpp"

namespace vt::json {

class ObjectIndex {
 public:
  // `object` must be a JSON object and outlive the index; keys already in it are indexed. The
  // object must change only through the index while the index is in use.
  explicit ObjectIndex(Json& object);

  // The value under `key`, or null when there is none.
  Json* find(std::string_view key);

  // The value under `key`, appended as null at the end when new: a repeated key keeps its
  // first place, as in a Python dict.
  Json& operator[](const std::string& key);

 private:
  // Positions hashed and compared by the key stored at them; a key text is looked up directly.
  struct KeyHash {
    using is_transparent = void;
    const Json::object_t* object;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
    std::size_t operator()(std::size_t position) const { return (*this)(key_at(*object, position)); }
  };
  struct KeyEqual {
    using is_transparent = void;
    const Json::object_t* object;
    bool operator()(std::size_t a, std::size_t b) const { return a == b; }
    bool operator()(std::string_view key, std::size_t position) const { return key == key_at(*object, position); }
    bool operator()(std::size_t position, std::string_view key) const { return key == key_at(*object, position); }
  };
  static std::string_view key_at(const Json::object_t& object, std::size_t position) {
    return (object.begin() + static_cast<std::ptrdiff_t>(position))->first;
  }

  Json::object_t& object_;
  std::unordered_set<std::size_t, KeyHash, KeyEqual> positions_;
};

}  // namespace vt::json
