/*
 * Turns JSON text into key-ordered values and such values back into text. parse() feeds the
 * parser's events to a RecordBuilder, which keeps the open containers on its own stack and hands
 * over the finished root; dumps() walks a value recursively and appends to one string. Both
 * directions share one convention: an integer too large for 64 bits travels as a binary value with
 * a private subtype, made by integer_from_digits() and written back as bare digits.
 */
#include "common/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/errors.hpp"
#include "common/object_index.hpp"
#include "common/utf8_check.hpp"

namespace vt::json {
namespace {

// Marks a binary value as a big integer's digits (plain binary values are SQLite blobs).
constexpr std::uint8_t kBigIntegerSubtype = 0x69;

// Builds records from the parser's events: one frame per open list or object, so nesting
// costs no native stack and is capped at kMaxDepth; objects fill through an ObjectIndex.
class RecordBuilder {
 public:
  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    // The lexer reads integers beyond 64 bits as floats; Python keeps them integers.
    if (text.find_first_of(".eE") == std::string::npos) return add(integer_from_digits(text));
    return add(Json(value));
  }
  bool string(std::string& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  // The key waits in its object's frame until add() gets the value; a nested container has a frame
  // of its own, so the outer key survives it.
  bool key(std::string& key) {
    frames_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    raise(ErrorKind::Value, error.what());
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    Json value;
    std::string key;
    std::unique_ptr<ObjectIndex> index;
  };

  bool open(Json value) {
    if (frames_.size() >= static_cast<std::size_t>(kMaxDepth))
      raise(ErrorKind::Value, "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels");
    Frame frame{std::move(value), {}, nullptr};
    // The index refers to the object's heap storage, not to the Json that owns it, so it stays
    // valid when the frame is moved below and when frames_ grows. Arrays get no index, which is
    // how add() tells the two apart.
    if (frame.value.is_object()) frame.index = std::make_unique<ObjectIndex>(frame.value);
    frames_.push_back(std::move(frame));
    return true;
  }

  bool close() {
    Json value = std::move(frames_.back().value);
    frames_.pop_back();
    return add(std::move(value));
  }

  bool add(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
    } else if (Frame& top = frames_.back(); top.index) {
      (*top.index)[top.key] = std::move(value);
    } else {
      top.value.get_ref<Json::array_t&>().push_back(std::move(value));
    }
    return true;
  }

  std::vector<Frame> frames_;
  Json root_;
};

void append_hex4(std::string& out, unsigned value) {
  char buf[7];
  std::snprintf(buf, sizeof buf, "\\u%04x", value & 0xffffu);
  out += buf;
}

// Decodes one UTF-8 sequence at s[i]; invalid bytes come back as U+FFFD, one byte consumed.
char32_t next_code_point(const std::string& s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
  // A stray continuation byte (0x80 to 0xbf) has extra 0, and a sequence cut off by the end of the
  // string would be read past it; both leave here.
  if (c < 0x80 || extra == 0 || i + extra >= s.size()) {
    ++i;
    return c < 0x80 ? c : 0xfffd;
  }
  // The mask keeps the lead byte's payload bits: 0xc3 0xa9 gives 0x03, then (0x03 << 6) | 0x29 =
  // 0xe9. Surrogates in three-byte form pass through, so 0xed 0xa0 0x80 comes back as 0xd800.
  char32_t cp = c & (0x3f >> extra);
  for (int k = 1; k <= extra; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      // Only the lead byte is given up, since the byte that broke the sequence may start a
      // character itself.
      ++i;
      return 0xfffd;
    }
    cp = (cp << 6) | (cc & 0x3f);
  }
  i += extra + 1;
  return cp;
}

void append_string(std::string& out, const std::string& s, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_hex4(out, c);
      ++i;
    } else if (c < 0x7f) {
      out += static_cast<char>(c);
      ++i;
    } else if (!ensure_ascii) {
      // Raw text, as Python writes it with ensure_ascii=False, kept UTF-8: a lone surrogate (which
      // Python would write raw, and no UTF-8 can carry) is escaped as ensure_ascii escapes it, and
      // any other byte that starts no character becomes U+FFFD.
      if (const size_t length = utf8_length_at(s, i)) {
        out.append(s, i, length);
        i += length;
      } else if (const char32_t surrogate = surrogate_at(s, i)) {
        append_hex4(out, surrogate);
        i += 3;
      } else {
        out += "\xef\xbf\xbd";
        ++i;
      }
    } else {
      char32_t cp = next_code_point(s, i);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_hex4(out, 0xd800 + (cp >> 10));
        append_hex4(out, 0xdc00 + (cp & 0x3ff));
      } else {
        append_hex4(out, cp);
      }
    }
  }
  out += '"';
}

void newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * level, ' ');
}

// `level` is the depth of `v` itself: its items are indented one step further and its closing
// bracket returns to it. Nesting uses native stack here, unlike in the parser.
void append_value(std::string& out, const Json& v, const DumpOptions& o, int level) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // Non-finite values must be caught before float_repr(), whose "nan" and "inf" are Python's
      // repr and not what json.dumps writes.
      if (!std::isfinite(d) && o.non_finite_as_null) out += "null";
      else if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += float_repr(d);
      return;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>(), o.ensure_ascii); return;
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += o.indent >= 0 || o.compact ? "," : ", ";
        if (o.indent >= 0) newline(out, o.indent, level + 1);
        append_value(out, item, o, level + 1);
        first = false;
      }
      if (o.indent >= 0) newline(out, o.indent, level);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += o.indent >= 0 || o.compact ? "," : ", ";
        if (o.indent >= 0) newline(out, o.indent, level + 1);
        append_string(out, it.key(), o.ensure_ascii);
        // Indented output keeps the space after the colon even when `compact` is set.
        out += o.compact && o.indent < 0 ? ":" : ": ";
        append_value(out, it.value(), o, level + 1);
        first = false;
      }
      if (o.indent >= 0) newline(out, o.indent, level);
      out += '}';
      return;
    }
    case Json::value_t::binary:
      if (is_big_integer(v)) {
        out += big_integer_digits(v);
        return;
      }
      break;
    case Json::value_t::discarded:
      break;
  }
  vt::raise(ErrorKind::Type, "value is not JSON serializable");
}

}  // namespace

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, result.ptr);
  bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string digits = sci.substr(0, e);
  int exponent = std::atoi(sci.c_str() + e + 1);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // 1e16 has exponent 16 and becomes "1e+16", and 0.00001 becomes "1e-05", while 0.0001 (exponent
  // -4) is still written out in full.
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) out += '.' + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    out += exp_buf;
  } else if (exponent < 0) {
    // 0.00123 has digits 123 and exponent -3, so two zeros go between the point and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    size_t int_len = static_cast<size_t>(exponent) + 1;
    // 1500 has digits 15 and int_len 4, so two zeros and ".0" follow; 12.5 has digits 125 and
    // int_len 2, so the point falls inside them.
    if (digits.size() <= int_len) {
      out += digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, int_len) + '.' + digits.substr(int_len);
    }
  }
  return out;
}

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  append_value(out, value, options, 0);
  return out;
}

Json parse(const std::string& text) {
  RecordBuilder builder;
  if (!Json::sax_parse(text, &builder)) raise(ErrorKind::Value, "invalid JSON text");
  return builder.take();
}

// The digits are neither checked nor normalised here, and dumps() writes them out as they are, so
// they must already form a canonical integer.
Json big_integer(const std::string& digits) {
  return Json::binary(Json::binary_t::container_type(digits.begin(), digits.end()), kBigIntegerSubtype);
}

bool is_big_integer(const Json& value) {
  return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kBigIntegerSubtype;
}

// Call this only after is_big_integer(): get_binary() throws on a value that is not binary, and a
// blob's bytes would come back as if they were digits.
std::string big_integer_digits(const Json& value) {
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

Json integer_from_digits(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  const std::size_t first = digits.find_first_not_of('0');
  // Leading zeros go before the count, so they do not use up the limit. A number made of zeros
  // leaves nothing, which becomes "0" below, without a minus.
  digits.remove_prefix(first == std::string_view::npos ? digits.size() : first);
  if (digits.size() > kMaxIntegerDigits)
    raise(ErrorKind::Value, "Exceeds the limit (" + std::to_string(kMaxIntegerDigits) +
                                " digits) for integer string conversion: value has " + std::to_string(digits.size()) +
                                " digits; use sys.set_int_max_str_digits() to increase the limit");
  std::string canonical = negative && !digits.empty() ? "-" : "";
  canonical.append(digits.empty() ? std::string_view("0") : digits);
  const char* begin = canonical.data();
  const char* end = begin + canonical.size();
  std::int64_t signed_value = 0;
  // 9223372036854775808 is one too large for int64 and lands in uint64; 18446744073709551616 fits
  // neither and stays a big integer. So does a negative number below the int64 range, as
  // from_chars takes no minus sign for an unsigned type.
  if (auto [ptr, ec] = std::from_chars(begin, end, signed_value); ec == std::errc() && ptr == end) return signed_value;
  std::uint64_t unsigned_value = 0;
  if (auto [ptr, ec] = std::from_chars(begin, end, unsigned_value); ec == std::errc() && ptr == end)
    return unsigned_value;
  return big_integer(canonical);
}

}  // namespace vt::json
