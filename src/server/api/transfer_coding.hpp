#pragma once
// Whether a request's Transfer-Encoding lets its body be framed (HTTP/1.1 message framing).
#include "server/api/http_message.hpp"

namespace vt::api {

// 0 when the framing is sound: no Transfer-Encoding, or an HTTP/1.1 request whose codings end in
// "chunked", the only one the server decodes. Otherwise the status to refuse the request with,
// closing the connection since where its body ends is unknown: 501 for chunked after codings the
// server does not decode, 400 for everything else (chunked missing, not last or repeated, a list
// that does not parse, any Transfer-Encoding on an HTTP/1.0 request).
int transfer_coding_refusal(const Request& request);

}  // namespace vt::api
