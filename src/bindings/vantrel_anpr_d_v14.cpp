// Module vantrel_anpr.vantrel_anpr_d_v14: the v14 plate detector.
#include "bindings/detector_generation.hpp"

PYBIND11_MODULE(vantrel_anpr_d_v14, m) { vt::detector::binding::bind_generation<vt::detector::V14>(m); }
