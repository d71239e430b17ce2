#include "common/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "common/ascii_text.hpp"
#include "common/errors.hpp"
#include "common/gil_release.hpp"
#include "common/make_dirs.hpp"
#include "common/env.hpp"
#include "common/os_files.hpp"
#include "common/signal_wait.hpp"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace vt::archive {

namespace {

enum class Kind { TarGz, Zip };

struct Reader {
  struct archive* a = archive_read_new();
  ~Reader() { archive_read_free(a); }
  [[noreturn]] void fail(const std::string& what) const {
    const char* reason = archive_error_string(a);
    raise(ErrorKind::Runtime, what + (reason ? std::string(": ") + reason : std::string()));
  }
};

[[noreturn]] void refuse(const std::string& message) { raise(ErrorKind::Runtime, message); }

// True when `path` (already canonical) equals `root` or lies below it.
bool inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// The path with its links and "." and ".." steps worked out, as far as it exists.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(p, ec);
  if (ec) raise_os_error(ec.value(), p.string());
  return resolved;
}

// The refusal of an entry that would reach `place` outside the destination.
std::string outside(const std::string& original, const char* reaches, const fs::path& place) {
  return "'" + original + "' " + reaches + " '" + place.string() + "', which is outside the destination";
}

// Whether `link` (a link's text) taken from the folder `from` stays inside `root` when its "."
// and ".." steps are worked out by name only, as if every step were a real folder. Links are checked this way as well as against the folders that exist, since a later
// member can replace a link that an earlier check went through.
bool lexically_inside(const fs::path& root, const fs::path& from, const std::string& link) {
  std::error_code ec;
  const fs::path relative = fs::relative(from, root, ec);
  if (ec) raise_os_error(ec.value(), from.string());
  std::vector<fs::path> steps;
  for (const auto& step : relative) {
    if (step != ".") steps.push_back(step);
  }
  for (const auto& step : fs::path(link)) {
    if (step == "..") {
      if (steps.empty()) return false;
      steps.pop_back();
    } else if (step != "." && !step.empty()) {
      steps.push_back(step);
    }
  }
  return true;
}

// The first symbolic link among the folders that lead from `root` to `path` (`path` itself not
// included): members are never written through a link, which could lead anywhere.
std::optional<fs::path> link_on_the_way(const fs::path& root, const fs::path& path) {
  fs::path current = root;
  const fs::path relative = path.lexically_relative(root);
  for (auto it = relative.begin(); it != relative.end(); ++it) {
    if (std::next(it) == relative.end()) break;
    current /= *it;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(current, ec))) return current;
  }
  return std::nullopt;
}

std::string climbs_out(const std::string& original, const std::string& link) {
  return "'" + original + "' would link to '" + link + "', which climbs out of the destination";
}

std::string through_link(const std::string& original, const fs::path& root, const fs::path& link) {
  return "'" + original + "' would be extracted through the link '" + link.lexically_relative(root).string() + "'";
}

// Every link in the extracted tree must lead inside it as the tree stands at the end (a link
// that was re-pointed after others were checked through it could lead out). A link that leads
// out is removed and the extraction refused.
void check_links(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path pointed = resolve(it->path());
    if (inside(root, pointed)) continue;
    const fs::path link = it->path();
    fs::remove(link, ec);
    refuse(outside(link.lexically_relative(root).string(), "is a link to", pointed));
  }
}

// The most bytes that an archive may expand to: VANTREL_MAX_EXTRACT_BYTES, 4 GiB when unset or
// not a positive whole number (llama.cpp releases with GPU libraries take a few hundred MB).
std::uint64_t max_extract_bytes() {
  constexpr std::uint64_t kDefault = std::uint64_t{4} << 30;
  const auto text = env::get("VANTREL_MAX_EXTRACT_BYTES");
  if (!text) return kDefault;
  const std::string_view digits = *text;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return kDefault;
  return value;
}

// Counts what the members expand to against the limit.
class SizeBudget {
 public:
  SizeBudget() : limit_(max_extract_bytes()) {}
  // Takes a file of `size` bytes (its highest written offset, holes included).
  void take(std::uint64_t size) {
    if (size > limit_ - used_) {
      refuse("the archive expands to more than " + std::to_string(limit_) +
             " bytes (the limit set by VANTREL_MAX_EXTRACT_BYTES)");
    }
    used_ += size;
  }

 private:
  std::uint64_t limit_;
  std::uint64_t used_ = 0;
};

// Puts the link that `make` creates (reporting into its error code) in place of whatever stands
// at `target`.
template <class Make>
void place_link(const fs::path& target, Make make) {
  std::error_code ec;
  make_dirs(target.parent_path().string());
  fs::remove(target, ec);
  ec.clear();
  make(ec);
  if (ec) raise_os_error(ec.value(), target.string());
}

std::vector<std::string> split(const std::string& name, bool backslash_too) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : name) {
    if (c == '/' || (backslash_too && c == '\\')) {
      parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  parts.push_back(current);
  return parts;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  return out;
}

// zip: drops a drive name, empty, "." and ".." steps.
std::string clean_zip_name(const std::string& name) {
  std::string n = name;
  if (n.size() >= 2 && n[1] == ':' && ascii_is_alpha(n[0])) n = n.substr(2);
  std::vector<std::string> kept;
  for (auto& part : split(n, false)) {
    if (part.empty() || part == "." || part == "..") continue;
    kept.push_back(part);
  }
  return join(kept);
}

// A new file at `target` open for writing, in place of a file or link that stood there (never
// written through a link). Closed when it goes out of scope.
class OutputFile {
 public:
  OutputFile(const fs::path& target, mode_t mode) {
    std::error_code ec;
    const auto status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status) || fs::is_regular_file(status)) fs::remove(target, ec);
    fd_ = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd_ < 0) raise_os_error(errno, target.string());
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  void write_at(std::uint64_t offset, std::string_view data) {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno);
    if (int err = write_all(fd_, data)) fail(err);
  }
  void finish(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) fail(errno);
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) fail(errno);
  }

 private:
  [[noreturn]] static void fail(int err) { raise_os_error(err); }

  int fd_ = -1;
};

void write_data(Reader& reader, const fs::path& target, mode_t mode, SizeBudget& budget) {
  OutputFile out(target, mode);
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t end = 0;  // the file's size so far
  while (true) {
    int r = archive_read_data_block(reader.a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) reader.fail("cannot read " + target.filename().string());
    const std::uint64_t block_end = static_cast<std::uint64_t>(offset) + size;
    if (block_end > end) {
      budget.take(block_end - end);
      end = block_end;
    }
    out.write_at(static_cast<std::uint64_t>(offset), std::string_view(static_cast<const char*>(block), size));
  }
  out.finish(mode);
}

void extract(const std::string& archive_path, const std::string& dest, Kind kind) {
  make_dirs(dest);
  std::error_code root_error;
  const fs::path root = fs::canonical(dest, root_error);
  if (root_error) raise_os_error(root_error.value(), dest);
  Reader reader;
  if (kind == Kind::TarGz) {
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
  } else {
    archive_read_support_format_zip(reader.a);
  }
  if (archive_read_open_filename(reader.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    reader.fail("cannot open archive " + fs::path(archive_path).filename().string());

  SizeBudget budget;
  struct archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(reader.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) reader.fail("bad archive");
    check_signals();

    const char* raw = archive_entry_pathname(entry);
    std::string original = raw ? raw : "";
    std::string name;
    if (kind == Kind::Zip) {
      name = clean_zip_name(original);
    } else {
      size_t start = original.find_first_not_of('/');
      name = start == std::string::npos ? "" : original.substr(start);
    }
    if (name.empty()) continue;

    fs::path target = root / name;
    fs::path resolved = resolve(target);
    if (!inside(root, resolved)) refuse(outside(original, "would be extracted to", resolved));
    if (auto link = link_on_the_way(root, target)) refuse(through_link(original, root, *link));

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    std::error_code ec;

    if (kind == Kind::Zip) {
      if (type == AE_IFDIR || (!original.empty() && original.back() == '/')) {
        make_dirs(target.string());
        continue;
      }
      make_dirs(target.parent_path().string());
      if (type == AE_IFLNK) {
        const char* link = archive_entry_symlink(entry);
        std::string text = link ? link : "";
        budget.take(text.size());
        OutputFile out(target, 0644);
        out.write_at(0, text);
        out.finish(0644);
        continue;
      }
      write_data(reader, target, 0644, budget);
      continue;
    }

    if (hardlink) {
      std::string link = hardlink;
      size_t start = link.find_first_not_of('/');
      link = start == std::string::npos ? "" : link.substr(start);
      fs::path source = resolve(root / link);
      if (link.empty() || !inside(root, source)) refuse(outside(original, "would link to", source));
      if (!lexically_inside(root, root, link)) refuse(climbs_out(original, link));
      if (auto on_the_way = link_on_the_way(root, root / link)) refuse(through_link(original, root, *on_the_way));
      // A hard link to a symbolic link would be a new symbolic link whose text reads differently
      // where it stands.
      const auto source_status = fs::symlink_status(root / link, ec);
      if (fs::is_symlink(source_status) || fs::is_directory(source_status))
        refuse("'" + original + "' is a hard link to a link or a folder");
      place_link(target, [&](std::error_code& error) { fs::create_hard_link(source, target, error); });
      continue;
    }
    switch (type) {
      case AE_IFDIR:
        make_dirs(target.string());
        break;
      case AE_IFREG:
        make_dirs(target.parent_path().string());
        write_data(reader, target, (archive_entry_perm(entry) | 0600) & 0755, budget);
        break;
      case AE_IFLNK: {
        const char* link_raw = archive_entry_symlink(entry);
        std::string link = link_raw ? link_raw : "";
        if (!link.empty() && link.front() == '/')
          refuse("'" + original + "' is a link to an absolute path");
        const fs::path folder = resolve(target.parent_path());
        fs::path pointed = resolve(folder / link);
        if (!inside(root, pointed)) refuse(outside(original, "would link to", pointed));
        if (!lexically_inside(root, folder, link)) refuse(climbs_out(original, link));
        place_link(target, [&](std::error_code& error) { fs::create_symlink(link, target, error); });
        break;
      }
      default:
        refuse("'" + original + "' is a special file");
    }
  }
  check_links(root);
}

// Extraction runs without the GIL; Ctrl-C is still checked between members.
void extract_without_gil(const std::string& archive, const std::string& dest, Kind kind) {
  GilReleaseIfHeld release;
  extract(archive, dest, kind);
}

}  // namespace

void extract_tar_gz(const std::string& archive, const std::string& dest) {
  extract_without_gil(archive, dest, Kind::TarGz);
}

void extract_zip(const std::string& archive, const std::string& dest) {
  extract_without_gil(archive, dest, Kind::Zip);
}

}  // namespace vt::archive
