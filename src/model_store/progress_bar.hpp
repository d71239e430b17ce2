#pragma once
// One-line download progress bar redrawn in place on sys.stdout with a carriage return.
#include <cstdint>
#include <string>

namespace vt::model_store {

class ProgressBar {
 public:
  explicit ProgressBar(std::int64_t total = 0, std::string desc = {})
      : total(total), desc(std::move(desc)) {}

  // Counts `n` more bytes and redraws the line: "\r<desc>: <done>/<size> MB (<percent>%)", or
  // "\r<desc>: <done> MB" when no size was announced (total 0 or less).
  void update(std::int64_t n);
  // Ends the line.
  void close();

  // The text written by update() for the current state (without flushing).
  std::string line() const;

  std::int64_t total = 0;
  std::int64_t current = 0;
  std::string desc;
};

}  // namespace vt::model_store
