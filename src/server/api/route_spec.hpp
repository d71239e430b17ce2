#pragma once
// What one route of the HTTP API declares: method, path, tag, typed inputs, reply option and
// handler. The route table drives routing, input conversion and validation, and the OpenAPI
// document alike.
#include <string>
#include <vector>

#include "server/api/http_message.hpp"
#include "server/api/task.hpp"

namespace vt::api {

class Call;
using Handler = Task<Reply> (*)(Call&);

// Where an input comes from.
enum class Source {
  Path,   // a path segment
  Query,  // a query parameter
  Form,   // a text field of a form body
  File,   // one uploaded file of a multipart body
  Files,  // one or more uploaded files under the same name
  Body,   // the JSON body, validated against a record
};

enum class Kind { Text, Integer, Number, Boolean, List, Object };

// One field of a JSON record.
struct RecordField {
  std::string name;
  Kind kind = Kind::Text;
  bool required = true;
  bool nullable = false;  // null is accepted (and is the default when not required)
  Json default_value;     // used when not required and absent
  std::string record;     // Object: the nested record; List: the record of its items (empty: any)
};

// A JSON record of the API: a request body checked before the handler runs, or a reply
// described in the API document.
struct Record {
  std::string name;
  std::vector<RecordField> fields;
};

struct Param {
  std::string name;
  Source source = Source::Query;
  Kind kind = Kind::Text;
  bool required = false;
  Json default_value;  // null: the input is optional with no value
  std::string record;  // Source::Body: the name of the record the JSON body must fit
};

// How the framework sends what the handler returned.
enum class ReplyOption {
  AsMade,          // the handler's reply as it made it
  RecordNoNulls,   // the ANPRResponse record: JSON members whose value is null are left out, at every level
  Html,            // an HTML page
};

struct Route {
  std::string method;
  std::string path;  // with {name} segments
  std::string tag;   // empty: none
  std::vector<Param> params;
  ReplyOption reply = ReplyOption::AsMade;
  std::string name;  // the handler's name
  Handler handler = nullptr;
  bool raw_request = false;  // the handler reads the request itself (body, client, connection)
  std::string reply_record;  // name of the reply record for the API document, empty: none
  bool in_schema = true;     // listed in the API document
};

}  // namespace vt::api
