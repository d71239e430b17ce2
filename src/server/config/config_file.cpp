#include <cstdio>

#include "common/console.hpp"
#include "common/errors.hpp"
#include "server/config/file_io.hpp"
#include "server/config/path_text.hpp"
#include "server/config/server_config.hpp"
#include "common/yaml_text.hpp"

namespace vt::server_config {

using vt::yaml::dump_yaml;
using vt::yaml::parse_yaml;

namespace {

// Python reads the file as UTF-8 text: bytes that do not decode fail the read.
void check_utf8(const std::string& data) {
  auto fail = [&](size_t at, const char* reason) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(data[at]));
    vt::raise(ErrorKind::Value, std::string("'utf-8' codec can't decode byte ") + byte + " in position " +
                                    std::to_string(at) + ": " + reason);
  };
  size_t i = 0;
  while (i < data.size()) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    size_t extra = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
    } else {
      fail(i, "invalid start byte");
    }
    // The second byte's range also shuts out overlong forms, surrogates and code points
    // beyond U+10FFFF, which the decoder refuses as well.
    unsigned char low = 0x80, high = 0xbf;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
    for (size_t k = 1; k <= extra; ++k) {
      if (i + k >= data.size()) fail(i, "unexpected end of data");
      const unsigned char next = static_cast<unsigned char>(data[i + k]);
      if (k == 1 ? (next < low || next > high) : (next & 0xc0) != 0x80) fail(i, "invalid continuation byte");
    }
    i += extra + 1;
  }
}

// The document is empty when Python would call it false: null, false, 0, "", [] or {}.
bool counts_as_empty(const Json& document) {
  switch (document.type()) {
    case Json::value_t::null: return true;
    case Json::value_t::boolean: return !document.get<bool>();
    case Json::value_t::number_integer: return document.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned: return document.get<std::uint64_t>() == 0;
    case Json::value_t::number_float: return document.get<double>() == 0.0;
    case Json::value_t::string: return document.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return document.empty();
    default: return false;
  }
}

void merge_file(Json& config, const std::string& path) {
  std::string data = read_file(path);
  check_utf8(data);
  Json document = parse_yaml(data);
  if (counts_as_empty(document)) return;
  deep_merge(config, document);
}

}  // namespace

Json load_config(const std::optional<std::string>& config_path) {
  Json config = get_default_config();
  const std::string path = config_path.value_or(default_config_path());
  if (path_exists(path)) {
    try {
      merge_file(config, path);
    } catch (...) {
      vt::rethrow_if_interrupt();
      vt::console::write_stdout("Warning: Could not load " + path + ": " +
                                vt::describe(std::current_exception()) + "\n");
    }
  }
  apply_env_overrides(config);
  return config;
}

std::string save_config(const Json& config, const std::optional<std::string>& config_path) {
  const std::string path = config_path.value_or(default_config_path());
  const std::string text = dump_yaml(config);
  make_dirs(parent_path(path));
  replace_file_atomically(path, text);
  return path;
}

std::string save_default_config() {
  make_dirs(get_config_dir());
  const std::string path = default_config_path();
  if (!path_exists(path)) save_config(get_default_config(), path);
  return path;
}

}  // namespace vt::server_config
