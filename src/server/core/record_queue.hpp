#pragma once
// Bounded first-in-first-out queue of log and event records, shared by the server log (500
// records) and every event-stream subscriber (100 records). Adding to a full queue drops the
// oldest record, so adding never waits; any thread may add, take or copy at any time.
//
// A record is made once and shared, unchanged, by every queue that holds it.
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/json_text.hpp"

namespace vt::server {

using Record = std::shared_ptr<const vt::json::Json>;

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // Appends the record (dropping the oldest when full), then calls the notify hook, outside the
  // queue's lock, on the calling thread.
  void push(Record record);
  // The oldest record, removed; nothing when empty.
  std::optional<Record> try_pop();
  // Every record, oldest first.
  std::vector<Record> snapshot() const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return capacity_; }
  void clear();

  // Hook called after every push, from the pushing thread (any thread, possibly holding the
  // GIL): it must return quickly and never wait, e.g. post a wake-up to an event loop. An empty
  // function removes it.
  void set_notify(std::function<void()> notify);

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<Record> records_;
  std::shared_ptr<const std::function<void()>> notify_;
};

}  // namespace vt::server
