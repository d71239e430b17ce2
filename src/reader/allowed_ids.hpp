#pragma once
// The active region's allowed-id list, swapped whole: a region switch on one thread and
// decoding on others never see a half-written list.
#include <atomic>
#include <memory>

#include "reader/national_mappings.hpp"

namespace vt::reader {

class AllowedIds {
 public:
  std::shared_ptr<const IdList> load() const { return ids_.load(std::memory_order_acquire); }
  void store(IdList ids) {
    ids_.store(std::make_shared<const IdList>(std::move(ids)), std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const IdList>> ids_{std::make_shared<const IdList>()};
};

}  // namespace vt::reader
