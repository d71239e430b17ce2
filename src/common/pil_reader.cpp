#include "common/pil_reader.hpp"

#include <string>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_acquire.hpp"
#include "common/image_header.hpp"
#include "common/py_call.hpp"
#include "common/py_image.hpp"

namespace py = pybind11;

namespace vt::image {

bool read_by_pillow(ImageFormat format) { return format == ImageFormat::Tga; }

cv::Mat decode_with_pillow(std::string_view data, ImageFormat format, std::uint64_t max_pixels) {
  if (!read_by_pillow(format) || !Py_IsInitialized()) raise(ErrorKind::Value, "Cannot decode image data");
  vt::GilAcquire gil;
  try {
    const py::object file = py::module_::import("io").attr("BytesIO")(py::bytes(data.data(), data.size()));
    // The plugin class is called directly rather than through Image.open, whose own size check
    // warns on standard error for pictures below the pixel limit here.
    // Reads the header only.
    const py::object image = call_python(py::module_::import("PIL.TgaImagePlugin").attr("TgaImageFile"), file);
    const py::tuple size = python_attr(image, "size");
    check_pixel_limit(size[0].cast<std::uint64_t>(), size[1].cast<std::uint64_t>(), max_pixels);
    return pyimg::pil_to_bgr_mat(image);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    raise(ErrorKind::Value, "Cannot decode image data: " + py::str(e.value()).cast<std::string>());
  }
}

}  // namespace vt::image
