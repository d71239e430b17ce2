/*
 * Finds a usable local copy of each model file and fetches it when there is none. Local folders
 * are tried first, then the download sources one by one, and the file on disk is tested again
 * after each delivery. A source reports failure as false so that the next can be tried; when the
 * last has failed, an error is raised. The hub call runs under Python's GIL, while hashing and
 * copying give it up.
 */
#include "vehicle/model_files.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <pybind11/pybind11.h>

#include "common/crypto.hpp"
#include "common/errors.hpp"
#include "common/make_dirs.hpp"
#include "common/gil_acquire.hpp"
#include "common/gil_release.hpp"
#include "vehicle/download.hpp"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace vt::vehicle {

using json::Json;

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return (fs::path(dir) / name).string();
}

}  // namespace

bool file_ok(const std::string& path, const std::optional<std::string>& digest) {
  struct stat st {};
  // stat follows links, so a link to a missing file fails here; an empty file is refused even
  // without a digest.
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0) return false;
  if (!digest || digest->empty()) return true;
  // Hashing a model file of a gigabyte or more takes seconds: other Python threads run meanwhile.
  GilReleaseIfHeld release;
  return same_digest(crypto::sha256_file_hex(path), *digest);
}

bool download_from_hub(const LocalSettings& settings, const std::string& name,
                       const std::string& dest, const std::optional<std::string>& endpoint) {
  // Declared before the Python objects so that it is destroyed after them: their reference counts
  // may change only under the GIL.
  vt::GilAcquire gil;
  py::object download;
  try {
    download = py::module_::import("huggingface_hub").attr("hf_hub_download");
  } catch (py::error_already_set& e) {
    // An interrupt or exit must reach Python, not pass for a failed source.
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    return false;
  }
  try {
    py::dict kwargs;
    kwargs["repo_id"] = settings.hf_repo;
    kwargs["filename"] = name;
    kwargs["revision"] = settings.hf_rev;
    kwargs["local_dir"] = fs::path(dest).parent_path().string();
    // Left out when empty, so that the library picks its own endpoint.
    if (endpoint && !endpoint->empty()) kwargs["endpoint"] = *endpoint;
    std::string got = py::str(download(**kwargs)).cast<std::string>();
    // The library may answer with another path than dest; the file is then copied there with its
    // mode and time.
    if (got != dest) {
      without_gil([&] {
        fs::copy_file(got, dest, fs::copy_options::overwrite_existing);
        struct stat st {};
        if (::stat(got.c_str(), &st) == 0) {
          fs::permissions(dest, static_cast<fs::perms>(st.st_mode & 07777));
          fs::last_write_time(dest, fs::last_write_time(got));
        }
      });
    }
    return fs::exists(dest);
  } catch (py::error_already_set& e) {
    // This handler must stand before std::exception, the base of error_already_set, or an
    // interrupt would end as false.
    if (e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit)) throw;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

bool download_from_storage(const LocalSettings& settings, const std::string& name,
                           const std::string& dest) {
  try {
    DownloadOptions options;
    options.connect_timeout = 60;
    options.read_timeout = 60;
    download_to_file(settings.s3_base + name, dest, options);
    struct stat st {};
    return ::stat(dest.c_str(), &st) == 0 && st.st_size > 0;
  } catch (const vt::Error&) {
    return false;
  } catch (const fs::filesystem_error&) {
    return false;
  }
}

std::string resolve_file(const LocalSettings& settings, const std::string& name,
                         const std::optional<std::string>& digest,
                         const std::optional<std::string>& endpoint, bool allow_download) {
  std::string p = join(settings.model_dir, name);
  if (file_ok(p, digest)) return p;
  if (!settings.dev_dir.empty()) {
    std::string d = join(settings.dev_dir, name);
    if (fs::exists(d) && file_ok(d, digest)) return d;
  }
  if (!allow_download) raise(ErrorKind::FileNotFound, name + " not found and downloads disabled");
  // Reached only when downloads are allowed, so a plain lookup creates no folder.
  make_dirs(settings.model_dir);

  // file_ok runs only after a delivery, and a wrong digest moves on to the next source.
  auto usable = [&](bool delivered) { return delivered && file_ok(p, digest); };
  if (usable(download_from_hub(settings, name, p, std::nullopt))) return p;
  if (usable(download_from_hub(settings, name, p, settings.hf_mirror))) return p;
  if (endpoint && !endpoint->empty() && usable(download_from_hub(settings, name, p, endpoint))) return p;
  if (usable(download_from_storage(settings, name, p))) return p;
  raise(ErrorKind::Runtime, "could not obtain " + name + "; place it in " + settings.model_dir);
}

Json ensure_models(const LocalSettings& settings, const std::optional<std::string>& endpoint,
                   bool allow_download) {
  std::string llm = resolve_file(settings, kLlmFile, std::nullopt, endpoint, allow_download);
  std::string mmproj = resolve_file(settings, kMmprojFile, std::nullopt, endpoint, allow_download);
  Json out = Json::object();
  out["llm"] = llm;
  out["mmproj"] = mmproj;
  // The folder for downloads, even when a path above lies in dev_dir.
  out["dir"] = settings.model_dir;
  out["llm_file"] = kLlmFile;
  out["mmproj_file"] = kMmprojFile;
  return out;
}

}  // namespace vt::vehicle
