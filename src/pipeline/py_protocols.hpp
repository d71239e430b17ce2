#pragma once
// Small helpers that apply Python's own protocols to objects handed in by callers.
#include <cstddef>
#include <vector>

#include <pybind11/pybind11.h>

namespace vt::pipeline {

// The items of an iterable, which must hold exactly `count` of them, as Python's
// `a, b, ... = value` unpacking demands (ValueError with Python's texts otherwise).
std::vector<pybind11::object> unpack_exactly(pybind11::handle iterable, std::size_t count);

// Python's `item in container`.
bool contains(pybind11::handle container, pybind11::handle item);

}  // namespace vt::pipeline
