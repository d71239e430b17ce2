#include "common/onnx_session.hpp"

#include "common/interpreter_exit.hpp"
#include "common/py_call.hpp"
#include "common/work_pool.hpp"

#include <string>
#include <vector>

namespace py = pybind11;

namespace vt::onnx {

py::object make_session(const py::object& model, const py::object& providers, py::object options) {
  py::module_ ort = py::module_::import("onnxruntime");
  if (options.is_none()) options = ort.attr("SessionOptions")();
  const std::vector<int> cores = usable_core_ids();
  options.attr("intra_op_num_threads") = cores.empty() ? usable_cores() : static_cast<int>(cores.size());
  py::object set_entry = options.attr("add_session_config_entry");
  set_entry("session.intra_op.allow_spinning", "0");
  if (cores.size() > 1) {
    std::string affinities;
    for (std::size_t i = 1; i < cores.size(); ++i) {
      if (i > 1) affinities += ';';
      affinities += std::to_string(cores[i] + 1);
    }
    set_entry("session.intra_op_thread_affinities", affinities);
  }
  return ort.attr("InferenceSession")(model, options, py::arg("providers") = providers);
}

py::object run(const py::object& session, const py::object& output_names, const py::dict& feed) {
  const ModelRun in_progress;
  return call_python(session.attr("run"), output_names, feed);
}

py::object run_first_output(const py::object& session, const py::object& tensor) {
  py::object input_name = python_attr(call_python(session.attr("get_inputs"))[py::int_(0)], "name");
  py::object output_name = python_attr(call_python(session.attr("get_outputs"))[py::int_(0)], "name");
  py::dict feed;
  feed[input_name] = tensor;
  py::list names;
  names.append(output_name);
  py::object outputs = run(session, names, feed);
  return outputs[py::int_(0)];
}

}  // namespace vt::onnx
