// vantrel_anpr.vantrel_anpr_r_v14: the v14 single-pass plate text reader.
#include "bindings/reader_generation.hpp"

PYBIND11_MODULE(vantrel_anpr_r_v14, m) { vt::reader::bind_single_pass_module<vt::reader::generation_v14>(m); }
