// vantrel_anpr.vantrel_anpr_r_v16: the v16 single-pass plate text reader.
#include <nlohmann/json.hpp>

#include "bindings/reader_generation.hpp"

namespace py = pybind11;

namespace {

// A national_mappings mapping as the JSON object the normalisation takes: keys in their text
// form, each value's items as integers.
nlohmann::ordered_json mappings_from_python(const py::handle& mappings) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (auto item : mappings.attr("items")()) {
    auto pair = item.cast<py::tuple>();
    auto ids = nlohmann::ordered_json::array();
    for (auto id : pair[1]) ids.push_back(id.cast<std::int64_t>());
    object[py::str(pair[0]).cast<std::string>()] = std::move(ids);
  }
  return object;
}

}  // namespace

PYBIND11_MODULE(vantrel_anpr_r_v16, m) {
  vt::reader::bind_single_pass_module<vt::reader::generation_v16>(m);
  m.def(
      "_normalize_national_mappings",
      [](const py::object& mappings) {
        py::dict result;
        for (auto& [code, ids] :
             vt::reader::normalize_national_mappings(mappings_from_python(mappings), vt::reader::RegionRules::Fine)) {
          result[py::str(code)] = py::cast(ids);
        }
        return result;
      },
      py::arg("national_mappings"));
}
