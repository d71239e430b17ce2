#include "common/onnx_session.hpp"

namespace py = pybind11;

namespace vt::onnx {

py::object run_first_output(const py::object& session, const py::object& tensor) {
  py::object input_name = session.attr("get_inputs")()[py::int_(0)].attr("name");
  py::object output_name = session.attr("get_outputs")()[py::int_(0)].attr("name");
  py::dict feed;
  feed[input_name] = tensor;
  py::list names;
  names.append(output_name);
  py::object outputs = session.attr("run")(names, feed);
  return outputs[py::int_(0)];
}

}  // namespace vt::onnx
