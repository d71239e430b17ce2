/*
 * Builds the detector classes of a generation from templates: a tag type supplies the static
 * Generation, DetectorBase passes it to SinglePassDetector, and the back-end templates override
 * only session set-up and inference. PyDetector sits on top of each bound class, so a virtual call
 * made in C++ looks for a Python override first and runs the C++ version otherwise. Construction
 * has two phases: the C++ object is made, then the wrapped __init__ calls finish_construction().
 * bind_generation registers the base class before the classes that derive from it, then adds
 * module functions that keep a reference to the Generation.
 */
#pragma once
// The five classes of one single-pass generation (base, CPU, CUDA, DirectML, TensorRT) as
// distinct C++ types per generation, with the pybind11 trampoline that lets Python subclasses
// replace the virtual operations, and the binder used by the generation's module.
#include <string>
#include <type_traits>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/interpreter_exit.hpp"
#include "common/onnx_session.hpp"
#include "common/py_errors.hpp"
#include "detector/backends.hpp"
#include "detector/factory.hpp"
#include "detector/single_pass.hpp"
#include "detector/tensorrt_backend.hpp"

namespace vt::detector {

// A text-or-none argument: str or None only (pybind11's own string caster also takes bytes).
struct TextArg {
  // Unset for None; an empty str stays a set, empty value, so the two remain distinct.
  OptText value;
};

}  // namespace vt::detector

namespace pybind11::detail {
template <>
struct type_caster<vt::detector::TextArg> {
  // The macro declares the member `value` that load() fills, and its text is the type name shown
  // in signatures and TypeError messages.
  PYBIND11_TYPE_CASTER(vt::detector::TextArg, const_name("str | None"));
  // The unused flag is pybind11's permission to convert; ignoring it gives the same strictness in
  // both overload passes. Returning false makes pybind11 try the next overload and, when none is
  // left, raise TypeError: 640 is refused, "640" is taken.
  bool load(handle src, bool) {
    if (src.is_none()) {
      value.value.reset();
      return true;
    }
    if (!PyUnicode_Check(src.ptr())) return false;
    value.value = src.cast<std::string>();
    return true;
  }
  // release() hands the new reference to pybind11, which expects an owned handle from a caster.
  static handle cast(const vt::detector::TextArg& arg, return_value_policy, handle) {
    if (!arg.value) return none().release();
    return str(*arg.value).release();
  }
};
}  // namespace pybind11::detail

namespace vt::detector {

// A tag that also selects the signature: add_constructor and bind_generation compare Gen with V14
// to decide whether a size argument exists.
struct V14 {
  static const Generation& generation() { return v14_generation(); }
};
struct V16 {
  static const Generation& generation() { return v16_generation(); }
};

template <class Gen>
class DetectorBase : public SinglePassDetector {
 public:
  // Only forwards the settings. Virtual calls made during C++ construction could not reach the
  // overrides of PyDetector, so the later step is left to finish_construction(), called from the
  // wrapped __init__.
  DetectorBase(const OptText& size, const OptText& resolution, const OptText& backend,
               const OptText& precision, float conf_thres, float iou_thres)
      : SinglePassDetector(Gen::generation(), size, resolution, backend, precision, conf_thres,
                           iou_thres) {}
};

// Provider is a template argument rather than a member because pybind11 maps one C++ type to one
// Python class; each provider thus yields a type of its own from the same code.
template <class Gen, OrtProvider Provider>
class OrtBackend : public DetectorBase<Gen> {
 public:
  using DetectorBase<Gen>::DetectorBase;
  void initialize_backend() override { initialize_ort_backend(*this, Provider); }
  // `this->` is required: session belongs to a base that depends on Gen, and an unqualified name
  // would not be looked up there.
  pybind11::object run_inference(pybind11::object tensor) override {
    return vt::onnx::run_first_output(this->session, tensor);
  }
};

// Keeps its inference state in runner instead of the session member that OrtBackend reads, so both
// overrides must go through the same runner object.
template <class Gen>
class TensorrtBackend : public DetectorBase<Gen> {
 public:
  using DetectorBase<Gen>::DetectorBase;
  void initialize_backend() override { runner.initialize(*this); }
  pybind11::object run_inference(pybind11::object tensor) override { return runner.run(tensor); }
  TensorrtRunner runner;
};

// Deriving from T itself, not from the common base, makes the fallback of each macro call T's own
// version, for instance the inference of OrtBackend. When a Python override calls super(),
// pybind11 recognises the calling frame and takes the C++ version, so the call does not recurse.
template <class T>
class PyDetector : public T {
 public:
  using T::T;
  void download_and_load_model(pybind11::object model_name) override {
    // The quoted name is what is looked up on the Python object and must equal the name given to
    // def() in bind_generation; with a mismatch the override would be ignored without an error.
    PYBIND11_OVERRIDE_NAME(void, T, "_download_and_load_model", download_and_load_model, model_name);
  }
  void initialize_backend() override {
    // The trailing comma is needed: it leaves the macro's argument list empty for a method without
    // parameters.
    PYBIND11_OVERRIDE_NAME(void, T, "_initialize_backend", initialize_backend, );
  }
  pybind11::object detector(pybind11::object image) override {
    PYBIND11_OVERRIDE_NAME(pybind11::object, T, "detector", detector, image);
  }
  pybind11::object preprocess(pybind11::object image) override {
    PYBIND11_OVERRIDE_NAME(pybind11::object, T, "_preprocess", preprocess, image);
  }
  pybind11::object run_inference(pybind11::object tensor) override {
    PYBIND11_OVERRIDE_NAME(pybind11::object, T, "_run_inference", run_inference, tensor);
  }
  pybind11::object postprocess(pybind11::object output, pybind11::object image_shape) override {
    PYBIND11_OVERRIDE_NAME(pybind11::object, T, "_postprocess", postprocess, output, image_shape);
  }
};

namespace binding {

namespace py = pybind11;

// Constructor of class T: (size,) resolution, backend="auto", precision="auto",
// conf_thres=0.25, iou_thres=0.5. The model is loaded once the Python object exists, so that
// the overrides of a Python subclass take part in the load.
template <class Gen, class T, class Cls>
void add_constructor(Cls& cls) {
  using Alias = PyDetector<T>;
  // Decided at compile time, so a generation other than V14 has no size parameter at all and
  // passes nullopt in its place.
  if constexpr (std::is_same_v<Gen, V14>) {
    // pybind11 calls the first factory when the bound class itself is instantiated and the second
    // for a Python subclass. Only the second makes the trampoline, so plain instances skip the
    // override lookup.
    cls.def(py::init([](TextArg size, TextArg resolution, TextArg backend, TextArg precision,
                        float conf, float iou) {
              return new T(size.value, resolution.value, backend.value, precision.value, conf, iou);
            },
                     [](TextArg size, TextArg resolution, TextArg backend, TextArg precision,
                        float conf, float iou) {
                       return new Alias(size.value, resolution.value, backend.value,
                                        precision.value, conf, iou);
                     }),
            py::arg("size"), py::arg("resolution"), py::arg("backend") = "auto",
            py::arg("precision") = "auto", py::arg("conf_thres") = 0.25,
            py::arg("iou_thres") = 0.5);
  } else {
    cls.def(py::init([](TextArg resolution, TextArg backend, TextArg precision, float conf,
                        float iou) {
              return new T(std::nullopt, resolution.value, backend.value, precision.value, conf,
                           iou);
            },
                     [](TextArg resolution, TextArg backend, TextArg precision, float conf,
                        float iou) {
                       return new Alias(std::nullopt, resolution.value, backend.value,
                                        precision.value, conf, iou);
                     }),
            py::arg("resolution"), py::arg("backend") = "auto", py::arg("precision") = "auto",
            py::arg("conf_thres") = 0.25, py::arg("iou_thres") = 0.5);
  }
  // Must follow the cls.def above: it picks up the __init__ just installed, which the wrapper
  // below keeps and calls.
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](py::handle self, py::args args, py::kwargs kwargs) {
        // Creates the C++ object and registers it with self. Until this returns, the cast below
        // has nothing to refer to and an override lookup by C++ pointer finds no Python instance.
        construct(self, *args, **kwargs);
        // Runs inside __init__, so an exception here makes the constructor call fail. A Python
        // subclass must set the attributes its overrides read before it calls super().__init__().
        self.cast<DetectorBase<Gen>&>().finish_construction();
      },
      py::is_method(cls), py::name("__init__"));
}

// Everything the generation's module holds: the five classes, the factory, the console and
// back-end helpers and the model-name functions.
template <class Gen>
void bind_generation(py::module_& m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // The lambdas below capture this by reference and run long after the function has returned, so
  // the Generation must live as long as the module; the function local `gen` is merely another
  // name for it.
  const Generation& gen = Gen::generation();
  using Base = DetectorBase<Gen>;
  using Trt = TensorrtBackend<Gen>;
  const std::string prefix = gen.class_prefix;

  // Has to be registered before the classes that name Base as their parent, or pybind11 refuses
  // them at import. Base is also the type to which the __init__ wrapper casts every instance.
  py::class_<Base, PyDetector<Base>> base(m, (prefix + "_base").c_str());
  add_constructor<Gen, Base>(base);
  // These are pointers to virtual methods, so a call from Python is dispatched to the back end's
  // version. The read-write fields refer to the C++ object itself: a new conf_threshold is what
  // later C++ reads see.
  base.def("_download_and_load_model", &Base::download_and_load_model, py::arg("model_name"))
      .def("_initialize_backend", &Base::initialize_backend)
      .def("detector", &Base::detector, py::arg("image"))
      .def("_preprocess", &Base::preprocess, py::arg("image"))
      .def("_run_inference", &Base::run_inference, py::arg("tensor"))
      .def("_postprocess", &Base::postprocess, py::arg("output"), py::arg("image_shape"))
      .def_readwrite("session", &Base::session)
      .def_readwrite("backend", &Base::backend)
      .def_readwrite("precision", &Base::precision)
      .def_readwrite("resolution", &Base::resolution)
      .def_readwrite("input_height", &Base::input_height)
      .def_readwrite("input_width", &Base::input_width)
      .def_readwrite("conf_threshold", &Base::conf_threshold)
      .def_readwrite("iou_threshold", &Base::iou_threshold)
      .def_readwrite("model_data", &Base::model_data)
      .def_readwrite("initialized", &Base::initialized)
      .def_readwrite("verbose", &Base::verbose);

  using Cpu = OrtBackend<Gen, OrtProvider::Cpu>;
  using Cuda = OrtBackend<Gen, OrtProvider::Cuda>;
  using Dml = OrtBackend<Gen, OrtProvider::Dml>;
  // Methods and fields are inherited from the base class, but each back end needs its own
  // constructor, since the factories must create that exact type.
  py::class_<Cpu, PyDetector<Cpu>, Base> cpu(m, (prefix + "_cpu").c_str());
  add_constructor<Gen, Cpu>(cpu);
  py::class_<Cuda, PyDetector<Cuda>, Base> cuda(m, (prefix + "_cuda").c_str());
  add_constructor<Gen, Cuda>(cuda);
  py::class_<Dml, PyDetector<Dml>, Base> dml(m, (prefix + "_dml").c_str());
  add_constructor<Gen, Dml>(dml);

  py::class_<Trt, PyDetector<Trt>, Base> trt(m, (prefix + "_trt").c_str());
  add_constructor<Gen, Trt>(trt);
  // Exposes a runner member as if it were an attribute of the detector. The accessors copy the
  // member pointer because they outlive this function; trt is used only while binding.
  auto field = [&trt](const char* name, py::object TensorrtRunner::*member) {
    trt.def_property(
        name, [member](const Trt& self) { return self.runner.*member; },
        [member](Trt& self, py::object value) { self.runner.*member = std::move(value); });
  };
  field("engine", &TensorrtRunner::engine);
  field("context", &TensorrtRunner::context);
  field("d_input", &TensorrtRunner::d_input);
  field("d_output", &TensorrtRunner::d_output);
  field("stream", &TensorrtRunner::stream);
  // Bound separately because it is an int, while field() takes py::object members; assigning
  // something pybind11 can't convert to int raises TypeError.
  trt.def_property(
      "output_size", [](const Trt& self) { return self.runner.output_size; },
      [](Trt& self, int value) { self.runner.output_size = value; });

  m.def("print_detector", [&gen](py::object message) {
    console_line(gen, py::str(message).cast<std::string>());
  }, py::arg("message"));
  // The check for TensorRT is made at each call, not once at import.
  m.def("detect_available_backends",
        [&gen] { return detect_available_backends(module_has_tensorrt(gen)); });
  m.def("get_best_backend",
        [&gen](py::object backend) { return get_best_backend(backend, module_has_tensorrt(gen)); },
        py::arg("backend"));
  // The factory bears the bare prefix, next to the classes named prefix plus "_base", "_cpu" and
  // so on.
  m.def(gen.class_prefix.c_str(),
        [&gen](py::object model_name, py::object backend, py::object conf, py::object iou) {
          return make_detector(gen, model_name, backend, conf, iou);
        },
        py::arg("model_name"), py::arg("backend") = "auto", py::arg("conf_thres") = 0.25,
        py::arg("iou_thres") = 0.5);
  if constexpr (std::is_same_v<Gen, V14>) {
    m.def(
        "get_model_filename",
        [&gen](TextArg size, TextArg resolution, TextArg backend, TextArg precision) {
          // A backend of None is passed as an empty string; the other arguments keep None as an
          // unset value.
          return gen.file_stem(size.value, resolution.value, backend.value.value_or(""), precision.value);
        },
        py::arg("size"), py::arg("resolution"), py::arg("backend"), py::arg("precision"));
  } else {
    m.def(
        "get_v16_model_filename",
        [&gen](TextArg resolution, TextArg backend, TextArg precision) {
          return gen.file_stem(std::nullopt, resolution.value, backend.value.value_or(""), precision.value);
        },
        py::arg("resolution"), py::arg("backend"), py::arg("precision"));
  }
  // (size,) resolution, precision; as many Nones when the name does not split.
  m.def(
      ("parse_" + gen.name_prefix + "model_string").c_str(),
      [&gen](const std::string& name) {
        const auto parts = gen.parse_model_name(name);
        py::tuple out(gen.has_size ? 3 : 2);
        // Parsed names must yield at least as many parts as the tuple has places: three with a
        // size, otherwise two. The cast to py::object gives both branches of the conditional a
        // common type.
        for (size_t i = 0; i < out.size(); ++i) out[i] = parts ? py::object(py::str((*parts)[i])) : py::none();
        return out;
      },
      py::arg("model_name"));
  // Comes last, when the classes and functions above are already in the module.
  init_detector_module(m, gen);
}

}  // namespace binding
}  // namespace vt::detector
