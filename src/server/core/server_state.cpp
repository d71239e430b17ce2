/*
 * Keeps the state that request handlers and background threads share. One mutex guards the text
 * settings, the quota figures, the used-up flag with its day, and the clock source. Validation and
 * clock calls happen before that mutex is taken, so a throw leaves the state as it was and a clock
 * that needs the GIL cannot block other threads. The used-up flag has no timer: it expires when
 * somebody reads it on a later day.
 */
#include "server/core/server_state.hpp"

#include <utility>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/timestamps.hpp"

namespace py = pybind11;
using vt::json::Json;

namespace vt::server {
namespace {

double number(const Json& value) {
  if (!value.is_number()) vt::raise(ErrorKind::Type, "quota figures must be numbers");
  return value.get<double>();
}

}  // namespace

// A limit of 500 with 620 calls gives 0, not -120; 2.5 with 1 takes the floating-point path and
// gives 1.5.
Json quota_remaining(const Json& limit, const Json& calls) {
  if (limit.is_number_integer() && calls.is_number_integer()) {
    const auto left = limit.get<std::int64_t>() - calls.get<std::int64_t>();
    return left > 0 ? left : 0;
  }
  const double left = number(limit) - number(calls);
  return left > 0 ? Json(left) : Json(0);
}

// Creates Python objects, so the first use of state() or state_ptr() must happen with the GIL
// held.
ServerState::ServerState()
    : detector(py::none()),
      ocr(py::none()),
      mmc(py::none()),
      config(py::dict()),
      db(py::none()),
      results_dir(py::none()),
      ocr_cache(py::dict()),
      start_time_(vt::wall_seconds()) {}

// Follows the wall clock, so a system clock adjustment shifts the result.
double ServerState::uptime() const { return vt::py_round(vt::wall_seconds() - start_time_, 2); }

// Defines a getter and setter pair for one text field. The getter returns a copy made under the
// lock, so a later set cannot change text a caller already holds.
#define VT_TEXT_FIELD(name, member)                      \
  std::string ServerState::name() const {                \
    std::lock_guard lock(mutex_);                        \
    return member;                                       \
  }                                                      \
  void ServerState::set_##name(std::string value) {      \
    std::lock_guard lock(mutex_);                        \
    member = std::move(value);                           \
  }
VT_TEXT_FIELD(default_region, default_region_)
VT_TEXT_FIELD(mmc_backend, mmc_backend_)
VT_TEXT_FIELD(mmc_usage_url, mmc_usage_url_)
VT_TEXT_FIELD(mmc_user_id, mmc_user_id_)
VT_TEXT_FIELD(mmc_signature, mmc_signature_)
#undef VT_TEXT_FIELD

Json ServerState::mmc_calls_today() const {
  std::lock_guard lock(mutex_);
  return mmc_calls_today_;
}

Json ServerState::mmc_daily_limit() const {
  std::lock_guard lock(mutex_);
  return mmc_daily_limit_;
}

void ServerState::set_mmc_calls_today(Json value) {
  // Called only for its type check, which throws before anything is stored.
  number(value);
  std::lock_guard lock(mutex_);
  mmc_calls_today_ = std::move(value);
}

void ServerState::set_mmc_daily_limit(Json value) {
  number(value);
  std::lock_guard lock(mutex_);
  mmc_daily_limit_ = std::move(value);
}

void ServerState::note_mmc_usage(Json calls, Json limit) {
  // Compared before the values are moved away. Calls equal to or above the limit leave the flag as
  // it is; this method never sets it.
  const bool below = number(calls) < number(limit);
  std::lock_guard lock(mutex_);
  mmc_calls_today_ = std::move(calls);
  mmc_daily_limit_ = std::move(limit);
  if (below) mmc_quota_exhausted_ = false;
}

std::string ServerState::today() const {
  std::shared_ptr<const std::function<std::string()>> source;
  {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps the function alive if another thread installs a new source during
    // the call.
    source = today_;
  }
  // Called outside the lock: a test clock may need the GIL.
  if (source) return (*source)();
  return vt::now_timestamp().substr(0, 10);
}

bool ServerState::mmc_quota_exhausted() const {
  {
    std::lock_guard lock(mutex_);
    if (!mmc_quota_exhausted_) return false;
  }
  const std::string now = today();
  // The lock was dropped while the clock was read, so the flag is checked again. With quota_day_
  // "2024-05-01", a read on "2024-05-02" clears it.
  std::lock_guard lock(mutex_);
  if (mmc_quota_exhausted_ && now != quota_day_) mmc_quota_exhausted_ = false;
  return mmc_quota_exhausted_;
}

void ServerState::set_mmc_quota_exhausted(bool value) {
  // Read before locking because today() takes the same non-recursive mutex.
  const std::string now = value ? today() : std::string();
  std::lock_guard lock(mutex_);
  mmc_quota_exhausted_ = value;
  if (value) quota_day_ = now;
}

void ServerState::set_today_source(std::function<std::string()> today) {
  auto source = today ? std::make_shared<const std::function<std::string()>>(std::move(today)) : nullptr;
  std::lock_guard lock(mutex_);
  today_ = std::move(source);
}

std::shared_ptr<ServerState> state_ptr() {
  // Deliberately leaked: see the header.
  static auto* holder = new std::shared_ptr<ServerState>(std::make_shared<ServerState>());
  return *holder;
}

ServerState& state() {
  // The reference stays valid because the leaked holder keeps its share of the object for the life
  // of the process.
  static ServerState& instance = *state_ptr();
  return instance;
}

}  // namespace vt::server
