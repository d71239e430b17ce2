#pragma once
// The JSON texts that the history keeps in its columns (plates, confidences, bboxes, mmc_data,
// detection_confidences), read back the one way that every reader of them shares.
#include <optional>
#include <string>

#include "common/json_text.hpp"

namespace vt::json {

// The value of a stored JSON text as json.loads(text, strict=False) reads it, once read as every
// stored text is (a byte that is not UTF-8 as U+FFFD, lone surrogates kept); nothing when it is
// no JSON. Strict JSON is parsed natively; anything else (NaN and Infinity as json.dumps writes
// them, lone surrogates, raw control characters inside strings, as another program may have
// stored them) goes to the interpreter, which takes the GIL for the call.
std::optional<Json> decode_json_column(const std::string& stored);

}  // namespace vt::json
