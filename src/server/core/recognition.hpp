#pragma once
// The recognition of one request (Python: process_image) and the region switch of the shared
// reader (Python: _get_ocr_for_region). Both need the GIL; process_image releases it around
// decoding, image files and waits, and is meant to run on a worker of the `executor` pool.
//
// A recognition reads with the region it asked for, whatever other requests do meanwhile: it
// holds the region lock shared from its region check to the end of its pipeline call, and a
// switch of the reader's region takes the lock exclusively (recognitions of the same region run
// side by side).
#include <pybind11/pybind11.h>

#include <opencv2/core.hpp>

namespace vt::server {

class PictureEncoding;

// The shared reader (state.ocr), switched to `region` under the exclusive region lock when the
// request's word (lower-cased, trimmed) differs from the reader's current_region (or, when it
// has none, the default region). None or an empty word leaves it alone.
pybind11::object get_ocr_for_region(const pybind11::object& region);

// ProcessImageResult {detection_id, results, processing_sec, detector_sec, ocr_sec,
// watchlist_hits, image_paths, then the vehicle-attribute keys the pipeline gave}.
// Raises HttpException 503 "Models not loaded." while the detector or the reader is missing;
// any other failure (undecodable image, refused region, pipeline or database error) passes on.
// A pipeline result that the reply records refuse fails before anything is stored; so does a
// request's recognition once a forced stop has closed its connection (HttpException 503, see
// request_work.hpp).
// `image_bytes` is any bytes-like object.
pybind11::object process_image(const pybind11::object& image_bytes, const pybind11::object& client_ip,
                               const pybind11::object& region, const pybind11::object& use_mmc);

// The saved images of a recognition (Python: _save_detection_images): nothing without a results
// folder or a detection id, else save_detection_images with the boxes (sequences of four
// numbers) and the results folder of the state. The picture is blue-green-red; `encoded` may
// hold its full and thumbnail JPEG already being made.
pybind11::object save_picture_files(const cv::Mat& bgr, const pybind11::object& boxes,
                                    const pybind11::object& detection_id, PictureEncoding* encoded = nullptr);

}  // namespace vt::server
