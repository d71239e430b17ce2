/*
 * Measures an open file by seeking to its end, allocates a bytes object of that size and reads
 * directly into its buffer.
 */
#include "reader/file_bytes.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include <pybind11/pybind11.h>

#include "common/errors.hpp"
#include "common/gil_release.hpp"

namespace py = pybind11;

namespace vt::reader {

py::bytes read_file_bytes(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) vt::raise_os_error(errno, path);
  // A folder opens for reading; open() in Python refuses it, as does this.
  struct stat info {};
  if (::fstat(::fileno(file.get()), &info) != 0) vt::raise_os_error(errno, path);
  if (S_ISDIR(info.st_mode)) vt::raise_os_error(EISDIR, path);
  if (std::fseek(file.get(), 0, SEEK_END) != 0) vt::raise_os_error(errno, path);
  long size = std::ftell(file.get());
  if (size < 0) vt::raise_os_error(errno, path);
  std::rewind(file.get());
  // A null source leaves the buffer uninitialised; filling it is allowed because no other code has
  // seen the object yet.
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, size);
  if (!raw) throw py::error_already_set();
  // Takes ownership before the read, so the errors raised below free the object.
  auto bytes = py::reinterpret_steal<py::bytes>(raw);
  int read_error = 0;
  const std::size_t got = without_gil([&] {
    const std::size_t n = std::fread(PyBytes_AS_STRING(raw), 1, static_cast<std::size_t>(size), file.get());
    // errno is saved here because taking the GIL back may overwrite it.
    if (std::ferror(file.get())) read_error = errno != 0 ? errno : EIO;
    return n;
  });
  if (read_error != 0) vt::raise_os_error(read_error, path);
  if (got != static_cast<std::size_t>(size)) vt::raise(ErrorKind::OS, "cannot read " + path);
  return bytes;
}

}  // namespace vt::reader
