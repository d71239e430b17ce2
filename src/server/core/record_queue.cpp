/*
 * Keeps shared records in a deque under one mutex, with a hook that push calls after unlocking.
 */
#include "server/core/record_queue.hpp"

#include <utility>

namespace vt::server {

// A capacity of 0 becomes 1; otherwise push would pop from an empty deque.
RecordQueue::RecordQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

void RecordQueue::push(Record record) {
  std::shared_ptr<const std::function<void()>> notify;
  {
    std::lock_guard lock(mutex_);
    if (records_.size() >= capacity_) records_.pop_front();
    records_.push_back(std::move(record));
    // This copy keeps the hook alive while it runs, even if set_notify replaces it meanwhile.
    notify = notify_;
  }
  if (notify && *notify) (*notify)();
}

std::optional<Record> RecordQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (records_.empty()) return std::nullopt;
  Record record = std::move(records_.front());
  records_.pop_front();
  return record;
}

std::vector<Record> RecordQueue::snapshot() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::size_t RecordQueue::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

void RecordQueue::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void RecordQueue::set_notify(std::function<void()> notify) {
  // An empty function becomes a null pointer, which push skips. A push already under way may still
  // call the old hook afterwards.
  auto hook = notify ? std::make_shared<const std::function<void()>>(std::move(notify)) : nullptr;
  std::lock_guard lock(mutex_);
  notify_ = std::move(hook);
}

}  // namespace vt::server
