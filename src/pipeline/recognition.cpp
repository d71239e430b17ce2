#include "pipeline/recognition.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_call.hpp"
#include "common/timestamps.hpp"
#include "pipeline/py_protocols.hpp"
#include "pipeline/vehicle_step.hpp"

namespace py = pybind11;

namespace vt::pipeline {
namespace {

constexpr int kTimeDecimals = 2;

// Python's int(x): truncation toward zero for floats.
py::int_ truncate(py::handle value) { return py::int_(py::reinterpret_borrow<py::object>(value)); }

// A slice bound: the truncated coordinate, clamped at 0 so that a box reaching past the top or
// left edge (first-generation boxes are not clipped) is cut at the edge instead of counting
// back from the far end of the axis.
Py_ssize_t crop_bound(const py::int_& coordinate) {
  const Py_ssize_t bound = PyNumber_AsSsize_t(coordinate.ptr(), nullptr);
  if (bound == -1 && PyErr_Occurred()) throw py::error_already_set();
  return std::max<Py_ssize_t>(0, bound);
}

// int(score * 100) in double precision.
py::int_ box_confidence(py::handle detection) {
  const double score = py::float_(detection["score"]).cast<double>();
  return py::int_(py::float_(score * 100.0));
}

// A Pillow image over an array's bytes as they are (a 3-channel crop keeps its blue-green-red
// bytes), converted to "RGB" when Pillow picked another mode for it.
py::object pil_image_of(py::handle array) {
  py::object image = call_python(py::module_::import("PIL.Image").attr("fromarray"), array);
  const py::object mode = python_attr(image, "mode");
  if (!mode.equal(py::str("RGB"))) image = call_python(image.attr("convert"), "RGB");
  return image;
}

// The package's own single-pass readers read a blue-green-red crop array exactly as they read the
// image object made from it, so they get the array itself; any other reader (a Python class, a
// subclass with a predict of its own), and any crop that is not an 8-bit three-channel array, gets
// the image object.
bool reads_crop_arrays(py::handle reader) {
  py::handle type = reinterpret_cast<PyObject*>(Py_TYPE(reader.ptr()));
  py::object native = py::getattr(type, "_native_predict", py::none());
  return !native.is_none() && py::getattr(type, "predict", py::none()).is(native);
}

bool is_bgr_crop(py::handle crop) {
  if (!py::isinstance<py::array>(crop)) return false;
  const auto array = py::reinterpret_borrow<py::array>(crop);
  return array.ndim() == 3 && array.shape(2) == 3 && array.dtype().equal(py::dtype::of<std::uint8_t>());
}

py::object reader_input(bool native, py::handle crop) {
  if (native && is_bgr_crop(crop)) return py::reinterpret_borrow<py::object>(crop);
  return pil_image_of(crop);
}

py::dict make_result(py::object ocr, py::object ocr_conf, py::object ltrb, py::object ltrb_conf) {
  py::dict row;
  row["ocr"] = std::move(ocr);
  row["ocr_conf"] = std::move(ocr_conf);
  row["ltrb"] = std::move(ltrb);
  row["ltrb_conf"] = std::move(ltrb_conf);
  return row;
}

py::dict make_output(py::list results, double detector_seconds, double reader_seconds) {
  py::dict output;
  output["results"] = std::move(results);
  output["ltrb_proc_sec"] = py_round(detector_seconds, kTimeDecimals);
  output["ocr_proc_sec"] = py_round(reader_seconds, kTimeDecimals);
  return output;
}

struct Plate {
  py::object crop;   // a view into the image
  py::list ltrb;     // the detector's box, truncated
  py::int_ ltrb_conf;
};

// The plates of the detections whose crop is not empty, in detection order.
std::vector<Plate> cut_plates(py::handle image, py::handle detections) {
  std::vector<Plate> plates;
  for (py::handle detection : detections) {
    const std::vector<py::object> box = unpack_exactly(get_box(detection), 4);
    const py::int_ x1 = truncate(box[0]), y1 = truncate(box[1]);
    const py::int_ x2 = truncate(box[2]), y2 = truncate(box[3]);
    const py::tuple window = py::make_tuple(py::slice(crop_bound(y1), crop_bound(y2), 1),
                                            py::slice(crop_bound(x1), crop_bound(x2), 1));
    py::object crop = image[window];
    if (crop.attr("size").cast<Py_ssize_t>() == 0) continue;
    py::list ltrb;
    for (const auto& c : {x1, y1, x2, y2}) ltrb.append(c);
    plates.push_back({std::move(crop), std::move(ltrb), box_confidence(detection)});
  }
  return plates;
}

}  // namespace

py::object get_box(py::handle detection) {
  if (contains(detection, py::str("bbox"))) return detection["bbox"];
  return detection["box"];
}

bool is_v14_ocr(py::handle reader) {
  const py::object name = py::type::handle_of(reader).attr("__name__").attr("lower")();
  return contains(name, py::str("v14"));
}

py::dict run_pipeline(py::object detector, py::object reader, py::object image, py::object client) {
  py::list results;
  double detector_seconds = 0.0;
  double reader_seconds = 0.0;

  if (!detector.is_none()) {
    const double start = wall_seconds();
    const py::object detections = call_python(detector.attr("detector"), image);
    detector_seconds = wall_seconds() - start;
    if (py::len(detections) == 0) return make_output(results, detector_seconds, 0.0);

    const std::vector<Plate> plates = cut_plates(image, detections);
    if (reader.is_none()) {
      for (const Plate& plate : plates)
        results.append(make_result(py::str(""), py::float_(0.0), plate.ltrb, plate.ltrb_conf));
    } else if (is_v14_ocr(reader)) {
      if (!plates.empty()) {
        py::list crops;
        for (const Plate& plate : plates) crops.append(plate.crop);
        const double begin = wall_seconds();
        const py::object readings = call_python(reader.attr("predict"), crops);
        reader_seconds = wall_seconds() - begin;
        std::size_t i = 0;
        for (py::handle reading : readings) {
          if (i >= plates.size()) raise(ErrorKind::Index, "list index out of range");
          results.append(make_result(reading[py::int_(0)], reading[py::int_(1)], plates[i].ltrb,
                                     plates[i].ltrb_conf));
          ++i;
        }
      }
    } else {
      const bool native = reads_crop_arrays(reader);
      for (const Plate& plate : plates) {
        const py::object crop_image = reader_input(native, plate.crop);
        const double begin = wall_seconds();
        const py::object reading = call_python(reader.attr("predict"), crop_image);
        reader_seconds += wall_seconds() - begin;
        results.append(make_result(reading[py::int_(0)], reading[py::int_(1)], plate.ltrb, plate.ltrb_conf));
      }
    }
  } else if (!reader.is_none()) {
    const py::object shape = image.attr("shape");
    const py::object height = shape[py::int_(0)];
    const py::object width = shape[py::int_(1)];
    const auto whole_image = [&] { return py::list(py::make_tuple(0, 0, width, height)); };
    const double begin = wall_seconds();
    if (is_v14_ocr(reader)) {
      py::list batch;
      batch.append(image);
      const py::object readings = call_python(reader.attr("predict"), batch);
      reader_seconds = wall_seconds() - begin;
      for (py::handle reading : readings)
        results.append(make_result(reading[py::int_(0)], reading[py::int_(1)], whole_image(), py::int_(100)));
    } else {
      const py::object reading =
          call_python(reader.attr("predict"), reader_input(reads_crop_arrays(reader), image));
      reader_seconds = wall_seconds() - begin;
      results.append(make_result(reading[py::int_(0)], reading[py::int_(1)], whole_image(), py::int_(100)));
    }
  } else {
    return make_output(results, 0.0, 0.0);
  }

  py::dict output = make_output(results, detector_seconds, reader_seconds);
  if (!client.is_none() && py::len(results) > 0) enrich_mmc(client, image, results, output);
  return output;
}

}  // namespace vt::pipeline
