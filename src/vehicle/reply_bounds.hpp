#pragma once
// Bounds on what a vehicle-attribute service sends back: the size of a reply that is read at
// all, and how much of a reply an error text may quote.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace vt::vehicle {

// Largest reply body read from the cloud service or the on-device model server. A real reply
// (the attributes of the plates of one image) is a few kilobytes; a reply past this bound is
// refused as it arrives, so that a runaway service costs neither memory nor a huge error text.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Bytes of a reply (or of a parser's message that quotes it) kept in an error text.
inline constexpr std::size_t kErrorExcerptBytes = 300;

// `text` when it is at most kErrorExcerptBytes long, else its start (cut before a character of
// UTF-8 text, not inside one) followed by "...".
std::string excerpt(std::string_view text);

// The JSON value of a reply body. The parser's message quotes the text where it failed, which
// may be most of the reply: the error (vt::Error of the parser's kind) keeps an excerpt of the
// message and has no cause that holds the rest.
json::Json parse_reply(const std::string& body);

}  // namespace vt::vehicle
