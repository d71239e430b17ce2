#include "pipeline/vehicle_step.hpp"

#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/number_text.hpp"
#include "common/py_args.hpp"
#include "common/py_call.hpp"
#include "common/py_errors.hpp"
#include "pipeline/mmc_records.hpp"
#include "pipeline/py_protocols.hpp"
#include "pipeline/reply_values.hpp"

namespace py = pybind11;

namespace vt::pipeline {
namespace {

constexpr int kFilledConfidenceDecimals = 1;

// `pixels / extent` as Python's true division of the two numbers.
double fraction(py::handle pixels, double extent) {
  if (extent == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "division by zero");
    throw py::error_already_set();
  }
  return py::float_(py::reinterpret_borrow<py::object>(pixels)).cast<double>() / extent;
}

// The text recorded for a failure: the message alone for RuntimeError itself, otherwise the
// kind's name, ": " and the message.
py::str failure_text(const std::exception_ptr& error) {
  const py::object exception = to_python_exception(error);
  const std::string kind = py::type::handle_of(exception).attr("__name__").cast<std::string>();
  py::str message;
  try {
    message = py::str(exception);
  } catch (...) {
    // An error whose str() fails is still recorded, by its kind's name.
    rethrow_if_interrupt();
    return py::str(kind);
  }
  if (kind == "RuntimeError") return message;
  return py::str("{}: {}").format(kind, message);
}

bool is_nonempty_text(py::handle value) { return py::isinstance<py::str>(value) && py::len(value) > 0; }

// Copies record i into row i (replacing keys in place, appending new ones; numbers as plain
// ones), then fills an empty plate text from the record's own plate reading. A record with a
// value that the row cannot hold is refused before any of its keys is copied.
void merge_record(py::handle row, py::handle record, std::size_t index) {
  const py::list items = taken_record_items(py::list(record.attr("items")()), index);
  for (py::handle item : items) {
    const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    row[pair[0]] = pair[1];
  }
  const py::object text = row.attr("get")("ocr");
  const py::object plate = record.attr("get")(mmc::kPlate);
  if (!vt::py_args::truth(text) && is_nonempty_text(plate)) {
    const double conf = py::float_(record.attr("get")(mmc::kPlateConf, 0)).cast<double>();
    row["ocr"] = plate;
    row["ocr_conf"] = py_round(conf * 100.0, kFilledConfidenceDecimals);
  }
}

}  // namespace

py::list build_plate_queries(py::handle image, py::handle results) {
  const py::object shape = image.attr("shape");
  const double height = py::float_(shape[py::int_(0)]).cast<double>();
  const double width = py::float_(shape[py::int_(1)]).cast<double>();
  py::list queries;
  for (py::handle row : results) {
    const std::vector<py::object> box = unpack_exactly(row[mmc::kQueryLtrb], 4);
    py::list ltrb;
    const double extents[4] = {width, height, width, height};
    for (int i = 0; i < 4; ++i)
      ltrb.append(py_round(fraction(box[i], extents[i]), mmc::kQueryBoxDecimals));
    py::dict query;
    query[mmc::kQueryOcr] = row.attr("get")(mmc::kQueryOcr, "");
    query[mmc::kQueryLtrb] = ltrb;
    queries.append(query);
  }
  return queries;
}

void enrich_mmc(py::handle client, py::handle image, py::handle results, py::handle output) {
  try {
    const py::list queries = build_plate_queries(image, results);
    const py::object reply = call_python(client.attr("enrich"), image, queries);
    const py::object records = reply.attr("get")(mmc::kReplyResults, py::list());
    const std::size_t count = py::len(records);
    std::size_t i = 0;
    for (py::handle row : results) {
      if (i >= count) break;
      merge_record(row, records[py::int_(i)], i);
      ++i;
    }
    for (py::handle item : taken_reply_values(reply)) {
      const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
      output[pair[0]] = pair[1];
    }
  } catch (...) {
    rethrow_if_interrupt();
    output[mmc::kError] = failure_text(std::current_exception());
  }
}

}  // namespace vt::pipeline
