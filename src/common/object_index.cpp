/*
 * Finds and appends object entries by scanning while the object is small and through a set of
 * positions, built on the first larger lookup, after that.
 */
#include "common/object_index.hpp"

namespace vt::json {
namespace {

// Below this size a scan is as quick as hashing.
constexpr std::size_t kScanLimit = 16;

}  // namespace

ObjectIndex::ObjectIndex(Json& object)
    : object_(object.get_ref<Json::object_t&>()), positions_(0, KeyHash{&object_}, KeyEqual{&object_}) {}

Json* ObjectIndex::find(std::string_view key) {
  if (object_.size() <= kScanLimit) {
    for (auto& [name, value] : object_) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  if (positions_.size() != object_.size()) {
    positions_.reserve(object_.size());
    for (std::size_t i = positions_.size(); i < object_.size(); ++i) positions_.insert(i);
  }
  auto it = positions_.find(key);
  return it == positions_.end() ? nullptr : &(object_.begin() + static_cast<std::ptrdiff_t>(*it))->second;
}

Json& ObjectIndex::operator[](const std::string& key) {
  if (Json* value = find(key)) return *value;
  // Appending may move the entries, so pointers and references handed out earlier must not be used
  // afterwards.
  object_.emplace_back(key, nullptr);
  // The entry must already be in the object, because hashing a position reads the key stored
  // there.
  if (!positions_.empty()) positions_.insert(object_.size() - 1);
  return object_.back().second;
}

}  // namespace vt::json
