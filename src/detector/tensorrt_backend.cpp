/*
 * Runs a single-pass detector's model on the GPU by calling TensorRT and PyCUDA through Python.
 * Set-up makes the CUDA context current, deserialises the engine, checks its tensors against the
 * fixed buffer sizes and then allocates the buffers and the stream. Each inference copies the
 * input to the device, executes and copies the result back on that one stream, then waits for it.
 * The engine, stream and buffers are shared by all calls, so a mutex admits one at a time, and
 * initialize() must have succeeded before run().
 */
#include "detector/tensorrt_backend.hpp"

#include <pybind11/numpy.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "common/interpreter_exit.hpp"

namespace py = pybind11;

namespace vt::detector {
namespace {

// Makes the process's CUDA context current on this thread for the guard's lifetime.
class ContextGuard {
 public:
  explicit ContextGuard(const py::object& context) : context_(context) {
    if (!context_.is_none()) context_.attr("push")();
  }
  ~ContextGuard() {
    if (context_.is_none()) return;
    try {
      context_.attr("pop")();
    } catch (...) {
      vt::rethrow_forced_unwind();
    }
  }
  ContextGuard(const ContextGuard&) = delete;
  ContextGuard& operator=(const ContextGuard&) = delete;

 private:
  py::object context_;
};

// Picks out the errors raised when a binding lacks a method or refuses its arguments; run() tries
// an older call only after these.
bool is_attribute_or_type_error(py::error_already_set& e) {
  return e.matches(PyExc_AttributeError) || e.matches(PyExc_TypeError);
}

struct TensorIo {
  bool input = false;
  std::vector<long long> shape;
  py::object dtype;
};

// The engine's input and output tensors, through the named-tensor interface or, failing that,
// the binding interface; nothing when the runtime offers neither.
std::optional<std::vector<TensorIo>> engine_io(const py::object& engine, const py::module_& trt) {
  auto dims = [](const py::object& shape) {
    std::vector<long long> out;
    for (auto d : py::iter(shape)) out.push_back(d.cast<long long>());
    return out;
  };
  std::vector<TensorIo> io;
  try {
    const int n = engine.attr("num_io_tensors").cast<int>();
    py::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    for (int i = 0; i < n; ++i) {
      py::object name = engine.attr("get_tensor_name")(i);
      io.push_back({engine.attr("get_tensor_mode")(name).equal(input_mode),
                    dims(engine.attr("get_tensor_shape")(name)),
                    engine.attr("get_tensor_dtype")(name)});
    }
    return io;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  // The first attempt may have stopped part-way, and its entries would otherwise be counted as
  // well.
  io.clear();
  try {
    const int n = engine.attr("num_bindings").cast<int>();
    for (int i = 0; i < n; ++i) {
      io.push_back({engine.attr("binding_is_input")(i).cast<bool>(),
                    dims(engine.attr("get_binding_shape")(i)), engine.attr("get_binding_dtype")(i)});
    }
    return io;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
  return std::nullopt;
}

std::string shape_text(const std::vector<long long>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

// The device buffers have fixed sizes, so an engine whose tensors differ from them would read
// or write past their ends: refuse it at set-up.
void check_engine_io(const py::object& engine, const py::module_& trt, int height, int width) {
  auto io = engine_io(engine, trt);
  if (!io) return;
  py::object float32 = trt.attr("DataType").attr("FLOAT");
  int inputs = 0, outputs = 0;
  for (const auto& t : *io) {
    if (!t.dtype.equal(float32)) raise(ErrorKind::Runtime, "TensorRT engine tensors must be 32-bit floats");
    if (t.input) {
      ++inputs;
      // For a 640 x 640 input this is 1 x 3 x 640 x 640 values, or 4,915,200 bytes at 4 bytes
      // each, which is what input_bytes() gives. A dynamic dimension, reported as -1, does not
      // match.
      const std::vector<long long> expected{1, 3, height, width};
      if (t.shape != expected) {
        raise(ErrorKind::Runtime, "TensorRT engine input shape " + shape_text(t.shape) +
                                      " differs from " + shape_text(expected));
      }
    } else {
      ++outputs;
      // Only the number of values matters to the buffer: (1, 50, 5) and (50, 5) both give 250,
      // which at 4 bytes each fills kOutputBytes exactly.
      long long count = 1;
      for (auto d : t.shape) count *= d;
      if (count != 250) {
        raise(ErrorKind::Runtime, "TensorRT engine output shape " + shape_text(t.shape) +
                                      " does not hold 50 x 5 values");
      }
    }
  }
  // Set-up binds an input to d_input and an output to d_output, so a second tensor of either kind
  // would share a buffer.
  if (inputs != 1 || outputs != 1)
    raise(ErrorKind::Runtime, "TensorRT engine must have one input and one output");
}

}  // namespace

void TensorrtRunner::initialize(const SinglePassDetector& detector) {
  if (!module_has_tensorrt(detector.generation())) raise(ErrorKind::Runtime, "TensorRT not available");
  input_height_ = detector.input_height;
  input_width_ = detector.input_width;
  py::module_ trt = py::module_::import("tensorrt");
  py::module_ cuda = py::module_::import("pycuda.driver");
  cuda_context_ = py::getattr(py::module_::import("pycuda.autoinit"), "context", py::none());
  ContextGuard current(cuda_context_);
  py::object logger_class = trt.attr("Logger");
  logger_ = logger_class(logger_class.attr("WARNING"));
  runtime_ = trt.attr("Runtime")(logger_);
  engine = runtime_.attr("deserialize_cuda_engine")(detector.model_data);
  if (engine.is_none()) raise(ErrorKind::Runtime, "Failed to deserialize TensorRT engine");
  check_engine_io(engine, trt, input_height_, input_width_);
  context = engine.attr("create_execution_context")();
  d_input = cuda.attr("mem_alloc")(input_bytes());
  output_size = 250;
  d_output = cuda.attr("mem_alloc")(kOutputBytes);
  stream = cuda.attr("Stream")();
  // execute_async_v3 takes no buffer list, so the addresses are bound once here and serve every
  // run. A runtime without these methods raises AttributeError and gets its addresses through the
  // list in run() instead.
  try {
    const int n = engine.attr("num_io_tensors").cast<int>();
    py::object input_mode = trt.attr("TensorIOMode").attr("INPUT");
    for (int i = 0; i < n; ++i) {
      py::object name = engine.attr("get_tensor_name")(i);
      const bool input = engine.attr("get_tensor_mode")(name).equal(input_mode);
      context.attr("set_tensor_address")(name, py::int_(input ? d_input : d_output));
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
  }
}

py::object TensorrtRunner::run(py::object tensor) {
  // Wait for the detector without the GIL, checking for Ctrl-C about every 100 ms.
  std::unique_lock<std::timed_mutex> lock(mutex_, std::defer_lock);
  for (;;) {
    // The thread holding the lock needs the GIL for its Python calls, so waiting with the GIL held
    // would deadlock both.
    if (without_gil([&] { return lock.try_lock_for(std::chrono::milliseconds(100)); })) break;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  const ModelRun in_progress;  // the interpreter's exit waits for the engine's run
  // Declared after the lock and so destroyed before it: the context is popped while other callers
  // are still kept out.
  ContextGuard current(cuda_context_);
  py::module_ np = py::module_::import("numpy");
  py::module_ cuda = py::module_::import("pycuda.driver");
  py::array input = np.attr("ascontiguousarray")(tensor);
  // Both tests are needed: 64-bit floats with half as many values would have the right byte count.
  if (!input.dtype().equal(py::dtype::of<float>()) || input.nbytes() != input_bytes()) {
    raise(ErrorKind::Value, "TensorRT input must be 1 x 3 x " + std::to_string(input_height_) +
                                " x " + std::to_string(input_width_) + " 32-bit floats");
  }
  py::array_t<float> host({1, 50, 5});
  // The copy may only be queued here, so input must stay alive until synchronize() below.
  cuda.attr("memcpy_htod_async")(d_input, input, stream);
  py::object handle = stream.attr("handle");
  py::list bindings;
  bindings.append(py::int_(d_input));
  bindings.append(py::int_(d_output));
  py::object ok;
  // Tries the newest call first. Only v3 relies on the addresses bound at set-up; the two older
  // calls take the bindings list, input first.
  try {
    ok = context.attr("execute_async_v3")(handle);
  } catch (py::error_already_set& e) {
    if (!is_attribute_or_type_error(e)) throw;
    try {
      ok = context.attr("execute_async_v2")(py::arg("bindings") = bindings,
                                            py::arg("stream_handle") = handle);
    } catch (py::error_already_set& e2) {
      if (!is_attribute_or_type_error(e2)) throw;
      try {
        ok = context.attr("execute_async")(py::arg("batch_size") = 1, py::arg("bindings") = bindings,
                                           py::arg("stream_handle") = handle);
      } catch (py::error_already_set& e3) {
        if (!is_attribute_or_type_error(e3)) throw;
        raise(ErrorKind::Runtime, "Failed to execute TensorRT inference - no compatible API found");
      }
    }
  }
  // A refused execution leaves the output buffer as the previous call left it.
  if (py::isinstance<py::bool_>(ok) && !ok.cast<bool>())
    raise(ErrorKind::Runtime, "TensorRT inference failed");
  // Queued on the same stream, so it starts after the execution ends; host holds the result only
  // once synchronize() returns.
  cuda.attr("memcpy_dtoh_async")(host, d_output, stream);
  stream.attr("synchronize")();
  return host;
}

void TensorrtRunner::release() noexcept {
  try {
    ContextGuard current(cuda_context_);
    // Work still queued on the stream may use the buffers, so it must end before they are freed.
    if (!stream.is_none()) stream.attr("synchronize")();
    if (!d_input.is_none()) d_input.attr("free")();
    if (!d_output.is_none()) d_output.attr("free")();
  } catch (...) {
    vt::rethrow_forced_unwind();
  }
  // A separate block, so the references are dropped even when a step above threw. The order is
  // execution context, engine, runtime, logger: each goes before what it was made with.
  try {
    context = py::none();
    engine = py::none();
    runtime_ = py::none();
    logger_ = py::none();
    stream = py::none();
    d_input = py::none();
    d_output = py::none();
  } catch (...) {
    vt::rethrow_forced_unwind();
  }
}

TensorrtRunner::~TensorrtRunner() {
  // Once the interpreter is finalised no Python call can be made, so the release is skipped.
  // Otherwise the destroying thread may not hold the GIL and takes it first.
  if (Py_IsInitialized()) {
    vt::GilAcquire gil;
    release();
  }
}

}  // namespace vt::detector
