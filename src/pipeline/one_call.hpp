#pragma once
// The one-call recognition functions: argument resolution for the accepted layouts, image
// preparation per image kind, then the recognition pass. Needs the GIL.
//
// Layouts (a = first argument ... d = fourth):
//   a is a detector, b passes the image test   -> (a, None, b, c)   detector only
//   a is a detector, otherwise                 -> (a, b, c, d)     b the reader (None: none)
//   a is a reader                              -> (None, a, b, c)  reader only
//   anything else                              -> TypeError "First arg must be a detector or OCR model"
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace vt::pipeline {

// Not None and offers a callable `detector`.
bool is_det_model(pybind11::handle obj);
// Not None and offers a callable `predict`.
bool is_ocr_model(pybind11::handle obj);

// What counts as the image in the second position.
enum class ImageKind {
  Array,     // a numpy ndarray (any shape and element type)
  PilImage,  // a PIL.Image.Image (or a subclass)
  PathText,  // a str
};

struct Roles {
  pybind11::object detector, reader, image, client;
};

Roles resolve_args(ImageKind kind, pybind11::object a, pybind11::object b, pybind11::object c,
                   pybind11::object d);

// A Pillow image as a new blue-green-red array (converted to RGB first unless its mode is "RGB").
pybind11::array image_from_pil(pybind11::handle pil_image);

// An image file (a path as str, bytes or os.PathLike) as a new blue-green-red array, decoded
// with the pixel layout stored in the file. Any failure: ValueError "Failed to load image".
pybind11::array image_from_file(pybind11::handle path);

pybind11::dict from_cv2(pybind11::object a, pybind11::object b, pybind11::object c, pybind11::object d);
pybind11::dict from_pil(pybind11::object a, pybind11::object b, pybind11::object c, pybind11::object d);
pybind11::dict from_image_file(pybind11::object a, pybind11::object b, pybind11::object c,
                               pybind11::object d);

}  // namespace vt::pipeline
