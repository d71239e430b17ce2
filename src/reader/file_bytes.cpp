#include "reader/file_bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt::reader {

py::bytes read_file_bytes(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    vt::raise(errno == ENOENT ? ErrorKind::FileNotFound : ErrorKind::OS,
              "cannot open " + path + ": " + std::strerror(errno));
  }
  if (std::fseek(file.get(), 0, SEEK_END) != 0) vt::raise(ErrorKind::OS, "cannot seek in " + path);
  long size = std::ftell(file.get());
  if (size < 0) vt::raise(ErrorKind::OS, "cannot size " + path);
  std::rewind(file.get());
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, size);
  if (!raw) throw py::error_already_set();
  auto bytes = py::reinterpret_steal<py::bytes>(raw);
  const std::size_t got =
      without_gil([&] { return std::fread(PyBytes_AS_STRING(raw), 1, static_cast<std::size_t>(size), file.get()); });
  if (got != static_cast<std::size_t>(size)) vt::raise(ErrorKind::OS, "cannot read " + path);
  return bytes;
}

}  // namespace vt::reader
