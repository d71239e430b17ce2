#pragma once
// YAML documents turned into plain Python data the way a safe YAML loader does: mappings become
// dicts, sequences lists, plain scalars are resolved to None, bool, int or float by the YAML 1.1
// rules, quoted scalars stay text. Tags other than the standard ones are refused.
#include <string_view>

namespace pybind11 {
class object;
}

namespace vt::reader {

// Parses the first document of `text`; an empty document gives None. Throws vt::Error(Value)
// for malformed YAML or a tag that names no plain data type. The GIL must be held.
pybind11::object yaml_to_python(std::string_view text);

}  // namespace vt::reader
