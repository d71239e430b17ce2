// vantrel_anpr.vantrel_anpr_r_v15: the v15 single-pass plate text reader.
#include "bindings/reader_generation.hpp"

PYBIND11_MODULE(vantrel_anpr_r_v15, m) { vt::reader::bind_single_pass_module<vt::reader::generation_v15>(m); }
