#pragma once
// The recognition reply records (the schema module's ANPRResponse with one DetectionResult per
// plate), built through the record classes bound on the server module. Need the GIL.
#include <pybind11/pybind11.h>

namespace vt::server {

// Seconds as the replies and history rows show them: Python's round(value, 3) of the value (an
// integer stays an integer).
pybind11::object round_seconds(const pybind11::object& value);

// ANPRResponse of a ProcessImageResult: success true, detection_id, timestamp (local, ISO 8601),
// the plates, the three times rounded to 3 decimals and the six vehicle-attribute values
// (None where absent). A result or plate entry without a required key raises KeyError.
pybind11::object build_response(const pybind11::object& result);

// ANPRResponse of a failure: success false, timestamp, no plates, the three times 0, `error`.
pybind11::object error_response(const pybind11::object& error);

}  // namespace vt::server
