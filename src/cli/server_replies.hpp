#pragma once
// Reading a running server's JSON replies as the status lines print them.
#include <string>
#include <string_view>

#include "common/json_text.hpp"

namespace vt::cli {

// The reply itself when it is a JSON object; otherwise a TypeError naming what came instead.
const json::Json& reply_object(const json::Json& reply);

// str() of the member `key`, or `fallback` when the object has no such member.
std::string member_text(const json::Json& object, const char* key, std::string_view fallback);

// True when the object has the member and it is true in Python's sense.
bool member_truthy(const json::Json& object, const char* key);

// A number (or truth value) as a double; anything else is a TypeError, as formatting it would be.
double number_value(const json::Json& value, const char* key);

// Seconds as "42s", "7m" or "27.8h": the unit is chosen on the exact value, then rounded.
std::string uptime_text(const json::Json& seconds);

// "412 MB" for the health check's `memory_mb`; empty when the member is absent or zero.
std::string memory_text(const json::Json& health_check);

}  // namespace vt::cli
