#pragma once
// What a vehicle-attribute reply may put into a recognition: the values that a result row and
// the output can hold under the keys that a reply record or the reply itself may set. A value
// that they cannot hold is refused before it is taken over; a number of any real type (numpy's
// scalars, which clients written in Python hand back, among them) is taken as the plain int or
// float of the same value, so that whoever reads the recognition sees plain numbers. Need the GIL.
#include <cstddef>

#include <pybind11/pybind11.h>

namespace vt::pipeline {

// The (key, value) pairs of a record as a row takes them over, in the record's order. Refuses
// (TypeError naming the record and the key) a value that the row cannot hold under a key of
// the row: "ocr" a text; "ocr_conf" and "ltrb_conf" a number; "ltrb" a list or tuple of four
// numbers; each of the fourteen attribute keys a text, respectively a number, or null. Numbers
// are real numbers other than booleans. Values under other keys pass as they are, but for a
// number, which becomes a plain one. `items` is the record's list of (key, value) pairs; `index`
// its place in the reply.
pybind11::list taken_record_items(const pybind11::list& items, std::size_t index);

// The (key, value) pairs of the reply's top-level keys that the output takes over, in the
// output's order, as it takes them: the seconds a number or null; the day's figures each a whole
// number (1000.0 taken as 1000) or null; the request id any single value (a text, a number, a
// boolean or null). Refuses (TypeError) a value that the output cannot hold there.
pybind11::list taken_reply_values(pybind11::handle reply);

}  // namespace vt::pipeline
