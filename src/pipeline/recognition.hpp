#pragma once
// One recognition pass over one image: detector, one crop per plate, reader, and the
// vehicle-attribute step. Models and clients are used through their Python interface
// (`detector(image)`, `predict(...)`, `enrich(image, plates)`), so Python subclasses and test
// doubles serve as well as the package's own classes. Needs the GIL.
//
// RecognitionOutput (a dict, in this key order):
//   results        list of RecognitionResult
//   ltrb_proc_sec  detector seconds, 2 decimals (0.0 without a detector)
//   ocr_proc_sec   reader seconds, 2 decimals (0.0 without a reader or without crops)
//   then, after a vehicle-attribute step, the reply's timing and quota keys or "mmc_error".
// RecognitionResult (a dict): ocr, ocr_conf, ltrb, ltrb_conf, then the client's per-plate keys.
#include <pybind11/pybind11.h>

namespace vt::pipeline {

// The box of a detection: its "bbox" (v14, v16) when present, else its "box" (first
// generation); KeyError when it has neither.
pybind11::object get_box(pybind11::handle detection);

// True for a reader that takes all crops of an image in one list: its class name, lower-cased,
// contains "v14".
bool is_v14_ocr(pybind11::handle reader);

// The recognition pass. `detector`, `reader` and `client` may each be None; `image` is an
// 8-bit H x W x 3 blue-green-red array, used as it is. Errors of the models pass on; errors of
// the vehicle-attribute step end up as "mmc_error" in the output.
pybind11::dict run_pipeline(pybind11::object detector, pybind11::object reader,
                            pybind11::object image, pybind11::object client);

}  // namespace vt::pipeline
