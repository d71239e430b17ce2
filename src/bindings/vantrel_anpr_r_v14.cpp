// vantrel_anpr.vantrel_anpr_r_v14: the v14 single-pass plate text reader.
#include "reader/bind_single_pass.hpp"

namespace {

struct ReaderV14 : vt::reader::SinglePassReader {
  ReaderV14(const std::optional<std::string>& model_name, const std::optional<std::string>& region,
           const std::optional<std::string>& backend)
      : SinglePassReader(vt::reader::generation_v14(), model_name, region, backend) {}
};

}  // namespace

PYBIND11_MODULE(vantrel_anpr_r_v14, m) {
  vt::reader::bind_single_pass_module<ReaderV14>(m, vt::reader::generation_v14(), "vt_anpr_ocr_v14_base",
                                                "vt_anpr_ocr_v14", "print_ocr_v14");
}
