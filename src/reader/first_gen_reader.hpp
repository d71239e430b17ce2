#pragma once
// vantrel_anpr_r.vt_anpr_ocr: the first-generation reader's public class. It fetches the four
// model files by version word, builds the engine and reads plates by greedy decoding; every
// failure reaches callers as a short invalid-argument error, never as an engine code.
#include <memory>

namespace pybind11 {
class object;
}

namespace vt::reader {

class FirstGenReader {
 public:
  // `engine_class` builds the engine from (cfg, feature-extractor cfg, encoder, decoder, verbose).
  FirstGenReader(const pybind11::object& version, const pybind11::object& engine_class);
  ~FirstGenReader();
  FirstGenReader(const FirstGenReader&) = delete;
  FirstGenReader& operator=(const FirstGenReader&) = delete;

  pybind11::object predict(const pybind11::object& image) const;

  pybind11::object inference() const;
  void set_inference(const pybind11::object& engine);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vt::reader
