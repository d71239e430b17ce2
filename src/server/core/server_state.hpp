#pragma once
// The server's one shared state (Python: the module's `state`, class ServerState).
//
// Fields that hold Python objects (models, clients, configuration, database, results folder,
// reader cache) are the caller's objects themselves: read and replace them only while holding
// the GIL, each replacement being one step that other threads see wholly before or after.
// Every other field is native and may be used from any thread without the GIL.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <pybind11/pybind11.h>

#include "common/json_text.hpp"
#include "server/core/record_queue.hpp"

namespace vt::server {

class ServerState {
 public:
  static constexpr std::size_t kLogCapacity = 500;

  ServerState();
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // --- Python objects (GIL required) -------------------------------------------------------
  pybind11::object detector;     // plate detector, or None
  pybind11::object ocr;          // the shared plate text reader, or None
  pybind11::object mmc;          // vehicle-attribute client (cloud or on-device), or None
  pybind11::object config;       // the live ServerConfig mapping (never copied)
  pybind11::object db;           // ANPRDatabase, or None
  pybind11::object results_dir;  // the results folder (a path), or None
  pybind11::object ocr_cache;    // dict: region code -> reader, refilled by every model load

  // --- native fields (any thread) ----------------------------------------------------------
  std::string default_region() const;
  void set_default_region(std::string value);
  std::string mmc_backend() const;
  void set_mmc_backend(std::string value);
  std::string mmc_usage_url() const;
  void set_mmc_usage_url(std::string value);
  std::string mmc_user_id() const;
  void set_mmc_user_id(std::string value);
  std::string mmc_signature() const;
  void set_mmc_signature(std::string value);

  // Quota figures as the service reported them (JSON numbers, 0 until known).
  vt::json::Json mmc_calls_today() const;
  vt::json::Json mmc_daily_limit() const;
  void set_mmc_calls_today(vt::json::Json value);
  void set_mmc_daily_limit(vt::json::Json value);
  // Stores both figures; calls below the limit mean the quota is no longer used up.
  void note_mmc_usage(vt::json::Json calls, vt::json::Json limit);

  // True once the service reported the daily quota used up; reads false again from the next
  // local day on, or after figures below the limit.
  bool mmc_quota_exhausted() const;
  void set_mmc_quota_exhausted(bool value);
  // The local date ("YYYY-MM-DD") that the quota day follows; tests install their own clock.
  // An empty function restores the system clock.
  void set_today_source(std::function<std::string()> today);

  double start_time() const { return start_time_; }
  // Seconds since start_time on the wall clock, rounded to 2 decimals (as every reply shows it).
  double uptime() const;

  std::int64_t request_count() const { return request_count_.load(); }
  void set_request_count(std::int64_t value) { request_count_.store(value); }
  std::int64_t increment_request_count() { return ++request_count_; }
  std::int64_t error_count() const { return error_count_.load(); }
  void set_error_count(std::int64_t value) { error_count_.store(value); }
  std::int64_t increment_error_count() { return ++error_count_; }

  // The last 500 log entries, oldest first (written by add_log only).
  RecordQueue& log_queue() { return log_queue_; }

 private:
  std::string today() const;

  mutable std::mutex mutex_;
  std::string default_region_ = "univ";
  std::string mmc_backend_ = "cloud";
  mutable bool mmc_quota_exhausted_ = false;
  mutable std::string quota_day_;
  vt::json::Json mmc_calls_today_ = 0;
  vt::json::Json mmc_daily_limit_ = 0;
  std::string mmc_usage_url_;
  std::string mmc_user_id_;
  std::string mmc_signature_;
  std::shared_ptr<const std::function<std::string()>> today_;
  double start_time_;
  std::atomic<std::int64_t> request_count_{0};
  std::atomic<std::int64_t> error_count_{0};
  RecordQueue log_queue_{kLogCapacity};
};

// max(limit - calls, 0) of two quota figures, as Python computes it (whole numbers stay whole).
// Figures that are not numbers raise TypeError.
vt::json::Json quota_remaining(const vt::json::Json& limit, const vt::json::Json& calls);

// The module-wide state. Made on first use and never destroyed (it outlives the interpreter's
// clean-up, which must not run Python code from a static destructor).
ServerState& state();
std::shared_ptr<ServerState> state_ptr();

}  // namespace vt::server
