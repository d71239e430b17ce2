#pragma once
// The vehicle-attribute step of a recognition pass: one `enrich(image, plates)` call with every
// plate of the image, the per-plate answers merged into the result rows in place, the reply's
// timing and quota keys copied into the output. Any failure becomes the output's "mmc_error",
// among them a reply value that a row or the output cannot hold, which is not taken over.
// Needs the GIL.
#include <pybind11/pybind11.h>

namespace vt::pipeline {

// The MmcPlateQuery list for the result rows: {"ocr": row's text or "", "ltrb": the row's
// pixel box divided by the image width / height, 4 decimals}. Errors pass on.
pybind11::list build_plate_queries(pybind11::handle image, pybind11::handle results);

// Runs the step on `results` (the rows of `output["results"]`) and `output`, in place.
// Never raises, except for KeyboardInterrupt and SystemExit.
void enrich_mmc(pybind11::handle client, pybind11::handle image, pybind11::handle results,
                pybind11::handle output);

}  // namespace vt::pipeline
