// vantrel_anpr.vantrel_anpr_r: the first-generation (encoder/decoder) plate text reader.
#include <pybind11/pybind11.h>

#include "common/interpreter_exit.hpp"
#include "common/py_args.hpp"
#include "common/py_errors.hpp"
#include "reader/dot_map.hpp"
#include "reader/first_gen_engine.hpp"
#include "reader/first_gen_lines.hpp"
#include "reader/first_gen_reader.hpp"

namespace py = pybind11;
using vt::reader::FirstGenEngine;
using vt::reader::FirstGenReader;

namespace {

// A property that callers may read, replace and delete (deleting stores None).
template <typename Class, typename Get, typename Set>
void replaceable(py::object cls, const char* name, Get get, Set set) {
  // pybind11's own def_property takes no deleter, so the property is built with Python's builtin
  // type and set on the class by hand.
  py::object property = py::module_::import("builtins").attr("property");
  // Reader, writer and deleter each hold their own copy of get or set, because they live as long
  // as the class. Deleting calls set with None, so a set function passed here must accept None.
  cls.attr(name) = property(py::cpp_function([get](Class& self) { return get(self); }),
                            py::cpp_function([set](Class& self, py::object value) { set(self, value); }),
                            py::cpp_function([set](Class& self) { set(self, py::none()); }));
}

// One C++ get/set pair serves all the engine's properties; the field captured by value tells them
// apart.
void engine_field(py::object cls, const char* name, FirstGenEngine::Field field) {
  replaceable<FirstGenEngine>(
      cls, name, [field](FirstGenEngine& e) { return e.get(field); },
      [field](FirstGenEngine& e, const py::object& v) { e.set(field, v); });
}

}  // namespace

PYBIND11_MODULE(vantrel_anpr_r, m) {
  vt::register_error_translator();
  vt::register_exit_hook();
  // Importing the download module here loads it before the classes below are registered, so if it
  // can't load, this module fails to load as well.
  py::module_::import("vantrel_anpr.vantrel_anpr_p").attr("download_anpr_ocr_model");

  m.attr("_DotMap") = vt::reader::dot_map_class();

  // The engine class is registered before the reader class, because the reader's constructor below
  // is handed this class object.
  py::class_<FirstGenEngine> engine(m, "vt_anpr_r");
  engine
      .def(py::init<const py::object&, const py::object&, const py::object&, const py::object&, int>(),
           py::arg("cfg_path_byte"), py::arg("feature_extractor_path_byte"), py::arg("encoder_path_byte"),
           py::arg("decoder_path_byte"), py::arg("verbose") = 0)
      .def("ut_load_yaml", [](FirstGenEngine&, const py::object& source) { return FirstGenEngine::load_yaml(source); },
           py::arg("source"))
      .def(
          "load_model",
          [](FirstGenEngine&, const py::object& encoder, const py::object& decoder) {
            // load_model is static in C++, as load_yaml is, though Python calls both on an
            // instance. Neither gets the engine, so what they load goes back to the caller and
            // this engine's sessions stay as they were.
            return FirstGenEngine::load_model(encoder, decoder);
          },
          py::arg("encoder_path_byte"), py::arg("decoder_path_byte"))
      .def("infer_image_to_text", &FirstGenEngine::infer_image_to_text, py::arg("img"))
      .def("predict", &FirstGenEngine::predict, py::arg("img"))
      .def("predict_beam", &FirstGenEngine::predict_beam, py::arg("img"));
  // Assigning to one of these from Python goes through the engine's set with the matching Field,
  // and del stores None there. A new property needs both a Field value and a line here.
  engine_field(engine, "cfg", FirstGenEngine::Field::Cfg);
  engine_field(engine, "custom_tokenizer", FirstGenEngine::Field::Tokenizer);
  engine_field(engine, "feature_extractor2", FirstGenEngine::Field::FeatureExtractor);
  engine_field(engine, "encoder_session", FirstGenEngine::Field::EncoderSession);
  engine_field(engine, "decoder_session", FirstGenEngine::Field::DecoderSession);

  py::class_<FirstGenReader> reader(m, "vt_anpr_ocr");
  // Held as a plain object so that the constructor lambda below can copy it and keep the class
  // alive.
  py::object engine_class = engine;
  reader
      .def(py::init([engine_class](const py::object& version) {
             // The converted text is dropped: the call stands here so that an error it raises
             // comes before a reader is built. The reader gets the caller's own object, and
             // pybind11 owns the new instance.
             vt::py_args::optional_str(version, "ocr_model_version");
             return new FirstGenReader(version, engine_class);
           }),
           py::arg("ocr_model_version"))
      .def("predict", &FirstGenReader::predict, py::arg("img"));
  // The reader's inference object can be read, replaced or deleted like the engine's fields,
  // through the reader's own accessor pair.
  replaceable<FirstGenReader>(
      reader, "inference", [](FirstGenReader& r) { return r.inference(); },
      [](FirstGenReader& r, const py::object& v) { r.set_inference(v); });

  // The message passes through str() first, so a number or another object can be printed as well
  // as text.
  m.def(
      "print_ocr", [](const py::object& message) { vt::reader::print_ocr_line(py::str(message).cast<std::string>()); },
      py::arg("message"));

  // A star import brings in the reader class alone; the engine class, _DotMap and print_ocr are
  // reached by name.
  py::list public_names;
  public_names.append("vt_anpr_ocr");
  m.attr("__all__") = public_names;
}
