#pragma once
// What a vehicle-attribute reply may put into a recognition: the values that a result row and
// the output can hold under the keys that a reply record or the reply itself may set. A value
// of any other type is refused before it is taken over. Need the GIL.
#include <cstddef>

#include <pybind11/pybind11.h>

namespace vt::pipeline {

// Refuses (TypeError naming the record and the key) a record whose value for a key of the row
// is not what the row holds there: "ocr" a text; "ocr_conf" and "ltrb_conf" a number; "ltrb"
// a list or tuple of four numbers; each of the fourteen attribute keys a text, respectively a
// number, or null. Numbers are ints or floats, never booleans. Other keys pass as they
// are. `items` is the record's list of (key, value) pairs; `index` its place in the reply.
void check_record_values(const pybind11::list& items, std::size_t index);

// Refuses (TypeError) a reply whose copied top-level keys hold values that the output cannot
// hold: the seconds a number or null, the day's figures whole numbers, the request id a text
// or null.
void check_reply_values(pybind11::handle reply);

}  // namespace vt::pipeline
