#include "server/core/recognition.hpp"

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/image_codec.hpp"
#include "common/number_text.hpp"
#include "common/py_args.hpp"
#include "common/py_image.hpp"
#include "common/py_json.hpp"
#include "common/py_text.hpp"
#include "server/core/detection_images.hpp"
#include "server/core/http_exception.hpp"
#include "server/core/region_lock.hpp"
#include "server/core/reply_shaping.hpp"
#include "server/core/request_work.hpp"
#include "server/core/server_log.hpp"
#include "server/core/server_state.hpp"

namespace py = pybind11;
using vt::json::Json;
using vt::py_args::text;
using vt::py_args::truth;

namespace vt::server {
namespace {

constexpr const char* kMmcKeys[] = {"mmc_model_sec",   "mmc_request_sec", "mmc_daily_limit",
                                    "mmc_calls_today", "mmc_request_id",  "mmc_error"};

std::string current_region(const py::object& reader) {
  py::object current = py::getattr(reader, "current_region", py::none());
  return truth(current) ? text(current) : state().default_region();
}

bool needs_switch(const py::object& reader, const py::object& region) {
  if (region.is_none() || !truth(region)) return false;
  return text(region.attr("lower")().attr("strip")()) != current_region(reader);
}

// Points the reader at the request's region and keeps it there until the hold ends.
SharedRegion hold_region(const py::object& reader, const py::object& region) {
  SharedRegion hold(region_lock());
  if (!needs_switch(reader, region)) return hold;
  hold.unlock();
  ExclusiveRegion exclusive(region_lock());
  if (needs_switch(reader, region)) reader.attr("set_region")(region);
  region_lock().downgrade();
  exclusive.release();  // the hold goes on shared, below
  return SharedRegion(region_lock(), std::adopt_lock);
}

// The bytes of a bytes-like object, valid while `source` lives.
std::string_view bytes_of(const py::object& source, py::buffer_info& info) {
  info = py::buffer(source).request();
  return {static_cast<const char*>(info.ptr), static_cast<std::size_t>(info.size * info.itemsize)};
}

py::object get(const py::object& mapping, const char* key, py::object fallback) {
  return mapping.attr("get")(key, std::move(fallback));
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A box's four values as whole numbers (truncated toward zero), or the error of the attempt.
BoxEntry box_entry(py::handle box) {
  BoxEntry entry;
  try {
    py::list values = py::list(py::reinterpret_borrow<py::object>(box));
    if (py::len(values) < 4) {
      entry.error = "not enough values to unpack (expected 4, got " + std::to_string(py::len(values)) + ")";
      return entry;
    }
    if (py::len(values) > 4) {
      entry.error = "too many values to unpack (expected 4)";
      return entry;
    }
    py::object as_int = py::module_::import("builtins").attr("int");
    int v[4];
    for (int i = 0; i < 4; ++i) v[i] = as_int(values[i]).cast<int>();
    entry.box = PlateBox{v[0], v[1], v[2], v[3]};
  } catch (py::error_already_set& e) {
    vt::rethrow_if_interrupt();
    entry.error = py::str(e.value()).cast<std::string>();
  } catch (const py::cast_error& e) {
    entry.error = "Python int too large to convert to C int";
  }
  return entry;
}

}  // namespace

py::object save_picture_files(const cv::Mat& bgr, const py::object& boxes, const py::object& detection_id,
                              PictureEncoding* encoded) {
  py::object folder = state().results_dir;
  if (folder.is_none() || detection_id.is_none() || !truth(detection_id)) return py::dict();
  const std::string results_dir = vt::py_args::fspath(folder);
  const std::int64_t id = detection_id.cast<std::int64_t>();
  std::vector<BoxEntry> entries;
  for (py::handle box : boxes) entries.push_back(box_entry(box));
  Json paths = vt::without_gil([&] { return save_detection_images(bgr, entries, id, results_dir, encoded); });
  return vt::json::to_python(paths);
}

namespace {

double number(const Json& value) {
  if (!value.is_number()) vt::raise(ErrorKind::Type, "quota figures must be numbers");
  return value.get<double>();
}

// " [MMC: calls/limit]" after storing the figures, with a warning near the limit; nothing when
// a figure is no number.
std::string follow_quota(const py::object& output) {
  if (!output.contains("mmc_calls_today") || !output.contains("mmc_daily_limit")) return "";
  const Json calls = vt::json::from_python(output[py::str("mmc_calls_today")]);
  const Json limit = vt::json::from_python(output[py::str("mmc_daily_limit")]);
  // A null figure (an account without a daily limit) leaves no quota to follow.
  if (!calls.is_number() || !limit.is_number()) return "";
  state().note_mmc_usage(calls, limit);
  const Json remaining = quota_remaining(limit, calls);
  const std::string figures = vt::py_str(calls) + "/" + vt::py_str(limit);
  if (number(limit) > 0) {
    const double percent = number(calls) / number(limit) * 100;
    const char* kind = percent >= 95 ? "MMC quota critical: " : percent >= 90 ? "MMC quota warning: " : nullptr;
    if (kind) {
      add_log(kind + figures + " (" + vt::fixed(percent, 0) + "%) -- " + vt::py_str(remaining) + " remaining",
              "warning");
    }
  }
  return " [MMC: " + figures + "]";
}

// SQLite's primary result code for a database that stayed locked past the busy time-out.
constexpr int kSqliteBusy = 5;

// True, inside a catch block, when the exception is the history database's report that it stayed
// locked past its busy time-out (sqlite3.OperationalError with sqlite_errorcode SQLITE_BUSY).
bool gave_up_on_lock() {
  try {
    throw;
  } catch (py::error_already_set& e) {
    py::object code = py::getattr(e.value(), "sqlite_errorcode", py::none());
    return py::isinstance<py::int_>(code) && (code.cast<long long>() & 0xff) == kSqliteBusy;
  } catch (...) {
    return false;
  }
}

// The writes that follow a recognition's history row. Once its row is stored, a recognition is
// answered with its id: a later write that fails (the database busy past its time-out, a full disk)
// is logged as what the row lacks, since answering with a failure would have the client send the
// picture again and have it stored twice. Once one database write has waited out the busy
// time-out, the later ones are not tried but logged as lacking for the same cause: each would wait
// as long again, and the reply (which a stop waits for) with them.
class LaterWrites {
 public:
  explicit LaterWrites(py::object detection_id) : detection_id_(std::move(detection_id)) {}

  // Runs `write`, a write to the database when `database`; false when it failed or was not tried.
  template <class Write>
  bool run(const char* what, bool database, Write&& write) {
    if (database && !busy_.empty()) {
      lacks(what, busy_);
      return false;
    }
    try {
      write();
      return true;
    } catch (...) {
      vt::rethrow_if_interrupt();
      const std::string cause = vt::describe(std::current_exception());
      if (database && gave_up_on_lock()) busy_ = cause;
      lacks(what, cause);
      return false;
    }
  }

 private:
  void lacks(const char* what, const std::string& cause) const {
    add_log("Detection " + text(detection_id_) + " is stored without " + what + ": " + cause, "error");
  }

  py::object detection_id_;
  std::string busy_;  // the busy database's error, once a write gave up on it
};

// WatchlistHit records for the watch-list matches of the plates, each stored as an alert, logged
// and announced. A hit whose alert could not be stored is still answered, logged and announced,
// with no alert id.
py::list raise_alerts(const py::object& db, const py::object& matches, const py::list& plates,
                      const py::list& confidences, const py::object& detection_id, LaterWrites& writes) {
  py::list hits;
  for (py::handle match : matches) {
    py::object detected = match[py::str("detected_plate")];
    py::object confidence = py::int_(0);
    for (std::size_t i = 0; i < py::len(plates); ++i) {
      if (py::object(plates[i]).equal(detected)) {
        if (i < py::len(confidences)) confidence = confidences[i];
        break;
      }
    }
    py::object label = match[py::str("label")];
    py::object alert_id = py::none();
    writes.run("a watch-list alert", true, [&] {
      alert_id = db.attr("add_alert")(py::arg("plate") = detected, py::arg("label") = label,
                                      py::arg("detection_id") = truth(detection_id) ? detection_id : py::int_(0),
                                      py::arg("confidence") = confidence);
    });
    py::dict hit;
    hit["alert_id"] = alert_id;
    hit["plate"] = detected;
    hit["watchlist_plate"] = match[py::str("watchlist_plate")];
    hit["label"] = label;
    hit["confidence"] = confidence;
    hits.append(hit);
    // Texts as the watch list gave them, lone surrogates of a stored label included.
    add_log_py(py::str("WATCHLIST ALERT: '") + py::str(detected) + py::str("' matches '") +
                   py::str(hit["watchlist_plate"]) + py::str("' [") + py::str(label) + py::str("]"),
               py::str("warning"));
    fire_watchlist_alert(vt::json::from_python(hit), vt::json::from_python(detection_id));
  }
  return hits;
}

struct VehicleChoice {
  py::object client = py::none();
  std::string refusal;  // why vehicle attributes were asked for but not used
};

VehicleChoice choose_client(const py::object& use_mmc) {
  VehicleChoice choice;
  if (!truth(use_mmc)) return choice;
  if (state().mmc_quota_exhausted()) {
    choice.refusal = "MMC daily quota exhausted. Results returned without MMC. Quota resets daily.";
  } else if (state().mmc.is_none()) {
    choice.refusal = "MMC client not initialized. Results returned without MMC.";
  } else {
    choice.client = state().mmc;
  }
  return choice;
}

// An error that speaks of the quota or a limit means the day's calls are used up.
void note_exhaustion(const py::object& output) {
  py::object mmc_error = get(output, "mmc_error", py::str(""));
  if (!truth(mmc_error)) return;
  const std::string error = text(mmc_error);
  const std::string lower = vt::ascii_lower(error);
  if (lower.find("quota") == std::string::npos && lower.find("limit") == std::string::npos) return;
  state().set_mmc_quota_exhausted(true);
  add_log("MMC quota exhausted: " + error + ". /api/anpr/mmc calls will return errors until quota resets.",
          "warning");
}

void log_outcome(const py::object& client_ip, const py::list& plates, double seconds, const std::string& note) {
  const std::string who = text(client_ip), took = " (" + vt::fixed(seconds, 2) + "s)" + note;
  if (py::len(plates) == 0) {
    add_log(who + " - No plates" + took, "warning");
    return;
  }
  std::string joined;
  for (py::handle plate : plates) joined += (joined.empty() ? "" : ", ") + text(plate);
  add_log(who + " - Detected: " + joined + took, "success");
}

// The output's vehicle-attribute keys in their fixed order.
py::dict mmc_meta(const py::object& output) {
  py::dict meta;
  for (const char* key : kMmcKeys) {
    if (output.contains(key)) meta[key] = output[py::str(key)];
  }
  return meta;
}

// {meta, per_plate}: per plate, its keys that begin with "mmc_", in its own order.
py::dict mmc_data(const py::dict& meta, const py::list& results) {
  py::list per_plate;
  for (py::handle entry : results) {
    py::dict keys;
    for (auto item : py::reinterpret_borrow<py::dict>(entry)) {
      if (py::isinstance<py::str>(item.first) && text(item.first).rfind("mmc_", 0) == 0) keys[item.first] = item.second;
    }
    per_plate.append(keys);
  }
  py::dict data;
  data["meta"] = meta;
  data["per_plate"] = per_plate;
  return data;
}

}  // namespace

py::object get_ocr_for_region(const py::object& region) {
  py::object reader = state().ocr;
  if (!needs_switch(reader, region)) return reader;
  ExclusiveRegion hold(region_lock());
  reader.attr("set_region")(region);
  return reader;
}

py::object process_image(const py::object& image_bytes, const py::object& client_ip, const py::object& region,
                         const py::object& use_mmc) {
  ServerState& s = state();
  py::object detector = s.detector, reader = s.ocr;
  if (detector.is_none() || reader.is_none()) throw HttpException(503, "Models not loaded.");

  SharedRegion region_hold = hold_region(reader, region);
  py::buffer_info buffer;
  const std::string_view encoded = bytes_of(image_bytes, buffer);
  cv::Mat bgr = vt::without_gil([&] { return vt::image::decode_bytes(encoded); });
  // With a history database and a results folder the picture will be saved: its JPEG files are
  // made while the models read it.
  std::unique_ptr<PictureEncoding> files;
  if (!s.db.is_none() && !s.results_dir.is_none()) files = std::make_unique<PictureEncoding>(bgr);

  const VehicleChoice vehicle = choose_client(use_mmc);

  py::object pipeline = py::module_::import("vantrel_anpr").attr("vantrel_anpr_from_cv2");
  const double started = wall_seconds();
  py::object output = pipeline(detector, reader, vt::pyimg::to_array(bgr), vehicle.client);
  const double processing = wall_seconds() - started;
  region_hold.unlock();

  if (!vehicle.refusal.empty()) output[py::str("mmc_error")] = vehicle.refusal;
  py::list results = py::list(get(output, "results", py::list()));
  py::list plates, confidences, boxes, box_confidences;
  for (py::handle entry : results) {
    plates.append(entry[py::str("ocr")]);
    confidences.append(entry[py::str("ocr_conf")]);
    boxes.append(entry[py::str("ltrb")]);
    box_confidences.append(entry.attr("get")("ltrb_conf", 0));
  }
  py::object detector_time = get(output, "ltrb_proc_sec", py::int_(0));
  py::object reader_time = get(output, "ocr_proc_sec", py::int_(0));
  py::object processing_sec = round_seconds(py::float_(processing));

  py::dict result;
  result["detection_id"] = py::none();
  result["results"] = get(output, "results", py::list());
  result["processing_sec"] = processing_sec;
  result["detector_sec"] = round_seconds(detector_time);
  result["ocr_sec"] = round_seconds(reader_time);
  result["watchlist_hits"] = py::list();
  result["image_paths"] = py::dict();
  const py::dict meta = mmc_meta(output);
  for (auto item : meta) result[item.first] = item.second;
  // The reply and the stored values are checked before anything is stored: a value that the
  // reply's records refuse, or that has no JSON form, fails the recognition with nothing
  // written, so that every stored recognition is answered with its detection id.
  build_response(result);
  py::object db = s.db;
  const bool keeps_vehicle_data = py::len(meta) > 0 && !db.is_none();
  const py::object vehicle_data = keeps_vehicle_data ? py::object(mmc_data(meta, results)) : py::none();
  if (keeps_vehicle_data) vt::json::from_python(vehicle_data);

  // A request whose connection a forced stop has closed is told nothing: it stores nothing either.
  if (!begin_request_store()) throw HttpException(kStoppingStatus, kStoppingDetail);
  py::object detection_id = py::none();
  if (!db.is_none()) {
    detection_id = db.attr("add_detection")(
        py::arg("plates") = plates, py::arg("confidences") = confidences, py::arg("bboxes") = boxes,
        py::arg("processing_time") = processing_sec, py::arg("detector_time") = round_seconds(detector_time),
        py::arg("ocr_time") = round_seconds(reader_time), py::arg("success") = py::len(plates) > 0,
        py::arg("detection_confidences") = box_confidences);
  }

  LaterWrites writes(detection_id);
  // The watch-list check is a read, which another process's write lock does not hold up: it comes
  // before the writes, so that a write that waited out the busy time-out, which skips the database
  // writes after it, never leaves a hit unannounced.
  py::object matches = py::list();
  if (py::len(plates) > 0 && !db.is_none())
    writes.run("a watch-list check", true, [&] { matches = db.attr("check_watchlist")(plates); });
  py::object image_paths = py::dict();
  writes.run("its images", false, [&] { image_paths = save_picture_files(bgr, boxes, detection_id, files.get()); });
  if (py::len(image_paths) > 0 && truth(detection_id) && !db.is_none()) {
    writes.run("its image names", true, [&] {
      db.attr("update_image_paths")(detection_id, py::arg("image_path") = get(image_paths, "full", py::str("")),
                                    py::arg("thumbnail_path") = get(image_paths, "thumbnail", py::str("")));
    });
  }
  s.increment_request_count();

  const std::string quota_note = follow_quota(output);
  note_exhaustion(output);
  log_outcome(client_ip, plates, processing, quota_note);

  py::list hits = raise_alerts(db, matches, plates, confidences, detection_id, writes);

  if (keeps_vehicle_data && truth(detection_id)) {
    writes.run("its vehicle data", true, [&] { db.attr("update_mmc_data")(detection_id, vehicle_data); });
  }

  result["detection_id"] = detection_id;
  result["watchlist_hits"] = hits;
  result["image_paths"] = image_paths;
  return result;
}

}  // namespace vt::server
