#pragma once
// Conversion between JSON records and Python objects, at the binding edge.
#include <pybind11/pybind11.h>

#include "common/json_text.hpp"

namespace vt::json {

// dict (in key order), list, str, int, float, bool or None.
pybind11::object to_python(const Json& value);

// From dict / list / tuple / str / int / float / bool / None (numpy scalars included), as
// json.dumps accepts them: non-text keys become text the way json.dumps writes them. Anything
// else raises TypeError "Object of type X is not JSON serializable".
Json from_python(pybind11::handle value);

}  // namespace vt::json
