#pragma once
// Request-target pieces decoded the way Python's web servers decode them.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::api {

// %XX sequences decoded (malformed ones kept as they are); with `plus_as_space`, "+" is a blank.
// The result is raw bytes.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// A query string split on "&" into decoded (name, value) pairs as urllib.parse.parse_qsl does with
// keep_blank_values: "+" is a blank, a piece without "=" has the empty value, invalid UTF-8
// becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The decoded path of a raw path (invalid UTF-8 replaced by U+FFFD).
std::string decode_path(std::string_view raw_path);

// Percent-encodes everything but unreserved characters and "/" (for redirect locations).
std::string percent_encode_path(std::string_view path);

}  // namespace vt::api
