// vantrel_anpr.vantrel_anpr_r_v15: the v15 single-pass plate text reader.
#include "reader/bind_single_pass.hpp"

namespace {

struct ReaderV15 : vt::reader::SinglePassReader {
  ReaderV15(const std::optional<std::string>& model_name, const std::optional<std::string>& region,
           const std::optional<std::string>& backend)
      : SinglePassReader(vt::reader::generation_v15(), model_name, region, backend) {}
};

}  // namespace

PYBIND11_MODULE(vantrel_anpr_r_v15, m) {
  vt::reader::bind_single_pass_module<ReaderV15>(m, vt::reader::generation_v15(), "vt_anpr_ocr_v15_base",
                                                "vt_anpr_ocr_v15", "print_ocr_v15");
}
