#include "reader/numpy_exp.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/gil_acquire.hpp"
#include "common/py_call.hpp"

namespace py = pybind11;

namespace vt::reader {

void numpy_exp_inplace(float* data, std::size_t count) {
  if (count == 0) return;
  vt::GilAcquire gil;
  // A view on our buffer (the none base keeps numpy from copying it).
  py::array_t<float> view({static_cast<py::ssize_t>(count)}, {static_cast<py::ssize_t>(sizeof(float))}, data,
                          py::none());
  py::dict in_place;
  in_place["out"] = view;
  call_python_with(py::module_::import("numpy").attr("exp"), py::make_tuple(view), &in_place);
}

}  // namespace vt::reader
