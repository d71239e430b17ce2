// Module vantrel_anpr.vantrel_anpr_d_v16: the v16 plate detector.
#include "bindings/detector_generation.hpp"

PYBIND11_MODULE(vantrel_anpr_d_v16, m) { vt::detector::binding::bind_generation<vt::detector::V16>(m); }
