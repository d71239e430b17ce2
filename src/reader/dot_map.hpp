#pragma once
// _DotMap: a dict subclass whose top-level items can also be read, set and deleted as
// attributes (a missing key reads as KeyError), with toDict() for a shallow plain copy.
namespace pybind11 {
class object;
class handle;
}  // namespace pybind11

namespace vt::reader {

// The class, created once per process under the given module name. The GIL must be held.
pybind11::object dot_map_class();

// A _DotMap holding the items of a parsed document, which must be a dict (TypeError otherwise).
pybind11::object make_dot_map(const pybind11::handle& document);

}  // namespace vt::reader
