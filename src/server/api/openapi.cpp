/*
 * Builds an OpenAPI 3.1 document from the route table and the record definitions. For each route
 * in the schema, openapi_document() sorts the parameters into path or query parameters, form
 * fields and a JSON body, then writes the request body and the replies. Record schemas are not
 * written in place: the operation holds a `$ref`, and the schema itself is gathered in one map
 * shared by the routes, which becomes components/schemas at the end. A reference added anywhere
 * therefore needs its schema added to that map too.
 */
#include "server/api/openapi.hpp"

#include <map>

#include "common/ascii_text.hpp"

namespace vt::api {
namespace {

bool is_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Text: return "string";
    case Kind::Integer: return "integer";
    case Kind::Number: return "number";
    case Kind::Boolean: return "boolean";
    case Kind::List: return "array";
    case Kind::Object: return "object";
  }
  return "string";
}

Json typed_schema(Kind kind, bool nullable) {
  if (!nullable) return Json{{"type", type_name(kind)}};
  return Json{{"anyOf", Json::array({Json{{"type", type_name(kind)}}, Json{{"type", "null"}}})}};
}

std::string operation_id(const Route& route) {
  // Name "get_item", path "/items/{id}" and method GET give "get_item_items__id__get": the slash
  // and the braces each become an underscore.
  std::string id = route.name + route.path;
  for (char& c : id)
    if (!(is_letter(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || c == '_')) c = '_';
  return id + "_" + vt::ascii_lower(route.method);
}

Json schema_ref(const std::string& name) { return Json{{"$ref", "#/components/schemas/" + name}}; }


Json field_schema(const RecordField& field) {
  Json base;
  // An object field that names no record falls through to the last branch and is a plain {"type":
  // "object"}; a list that names none gets an empty `items`, which allows anything.
  if (field.kind == Kind::Object && !field.record.empty()) {
    base = schema_ref(field.record);
  } else if (field.kind == Kind::List) {
    base = Json::object();
    base["items"] = field.record.empty() ? Json::object() : schema_ref(field.record);
    base["type"] = "array";
  } else {
    base = Json{{"type", type_name(field.kind)}};
  }
  if (!field.nullable) return base;
  return Json{{"anyOf", Json::array({std::move(base), Json{{"type", "null"}}})}};
}

Json record_schema(const Record& record) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const RecordField& field : record.fields) {
    Json schema = field_schema(field);
    schema["title"] = title_case(field.name);
    // A null default is left out; that the field may be null shows in the "anyOf" when it is
    // nullable.
    if (!field.required && !field.default_value.is_null()) schema["default"] = field.default_value;
    properties[field.name] = std::move(schema);
    if (field.required) required.push_back(field.name);
  }
  Json schema = Json::object();
  schema["properties"] = std::move(properties);
  schema["type"] = "object";
  if (!required.empty()) schema["required"] = std::move(required);
  schema["title"] = record.name;
  return schema;
}

Json validation_schemas() {
  Json schemas = Json::object();
  schemas["HTTPValidationError"] = Json::parse(R"({
    "properties": {"detail": {"items": {"$ref": "#/components/schemas/ValidationError"}, "type": "array",
                              "title": "Detail"}},
    "type": "object", "title": "HTTPValidationError"})");
  schemas["ValidationError"] = Json::parse(R"({
    "properties": {
      "loc": {"items": {"anyOf": [{"type": "string"}, {"type": "integer"}]}, "type": "array", "title": "Location"},
      "msg": {"type": "string", "title": "Message"},
      "type": {"type": "string", "title": "Error Type"},
      "input": {"title": "Input"},
      "ctx": {"type": "object", "title": "Context"}},
    "type": "object", "required": ["loc", "msg", "type"], "title": "ValidationError"})");
  return schemas;
}

// Adds the schema of `name` and of every record it nests.
void add_record_schemas(const std::string& name, const std::map<std::string, Record>& records,
                        std::map<std::string, Json>& schemas) {
  auto it = records.find(name);
  // The second test also ends the recursion: a record is entered in `schemas` before its fields
  // are followed, so one that nests itself is found there and not visited again. An unknown name
  // adds nothing, so `records` has to hold the records that routes and fields refer to.
  if (it == records.end() || schemas.count(name)) return;
  schemas[name] = record_schema(it->second);
  for (const RecordField& field : it->second.fields)
    if (!field.record.empty()) add_record_schemas(field.record, records, schemas);
}

}  // namespace

std::string title_case(const std::string& name) {
  std::string out;
  bool previous_letter = false;
  for (char raw : name) {
    char c = raw == '_' ? ' ' : raw;
    const unsigned char u = static_cast<unsigned char>(c);
    if (is_letter(u)) {
      // The first letter after a non-letter is upper case, the rest lower: "user_id2name" becomes
      // "User Id2Name" and "HTML" becomes "Html".
      out += previous_letter ? vt::ascii_lower(c) : vt::ascii_upper(c);
      previous_letter = true;
    } else {
      out += c;
      previous_letter = false;
    }
  }
  return out;
}

Json openapi_document(const ApiInfo& info, const std::vector<Route>& routes,
                      const std::map<std::string, Record>& records) {
  Json doc = Json::object();
  doc["openapi"] = "3.1.0";
  Json info_json = Json::object();
  info_json["title"] = info.title;
  if (!info.description.empty()) info_json["description"] = info.description;
  info_json["version"] = info.version;
  doc["info"] = std::move(info_json);
  Json paths = Json::object();
  std::map<std::string, Json> schemas;  // sorted by name, as the frameworks list them
  bool any_validation = false;

  for (const Route& route : routes) {
    if (!route.in_schema) continue;
    Json op = Json::object();
    if (!route.tag.empty()) op["tags"] = Json::array({route.tag});
    op["summary"] = title_case(route.name);
    const std::string id = operation_id(route);
    op["operationId"] = id;

    Json parameters = Json::array();
    Json form_properties = Json::object();
    Json form_required = Json::array();
    bool has_files = false;
    std::string body_record;
    for (const Param& p : route.params) {
      if (p.source == Source::Path || p.source == Source::Query) {
        // An optional query parameter without a default is shown as its type or null. With a
        // default of 20, an integer gives {"type": "integer", "default": 20} instead. A path
        // parameter is never shown as nullable.
        const bool nullable = !p.required && p.default_value.is_null();
        Json schema = typed_schema(p.kind, nullable && p.source == Source::Query);
        if (!p.required && !p.default_value.is_null()) schema["default"] = p.default_value;
        schema["title"] = title_case(p.name);
        Json param = Json::object();
        param["name"] = p.name;
        param["in"] = p.source == Source::Path ? "path" : "query";
        // OpenAPI demands `required: true` for path parameters, whatever the route says.
        param["required"] = p.source == Source::Path || p.required;
        param["schema"] = std::move(schema);
        parameters.push_back(std::move(param));
      } else if (p.source == Source::Body) {
        // One body record is kept: a later Body parameter replaces an earlier one, and the record
        // is used only if the route has no form fields.
        body_record = p.record;
      } else {
        Json schema;
        if (p.source == Source::Form) {
          const bool nullable = !p.required && p.default_value.is_null();
          schema = typed_schema(p.kind, nullable);
          if (!p.required && !p.default_value.is_null()) schema["default"] = p.default_value;
        } else {
          // Sources other than Path, Query, Body and Form come here as uploads: Files gives an
          // array of binary strings, the rest a single one.
          has_files = true;
          Json file = Json{{"type", "string"}, {"format", "binary"}, {"contentMediaType", "application/octet-stream"}};
          if (p.source == Source::Files) {
            schema = Json::object();
            schema["items"] = std::move(file);
            schema["type"] = "array";
          } else {
            schema = std::move(file);
          }
        }
        schema["title"] = title_case(p.name);
        form_properties[p.name] = std::move(schema);
        if (p.required) form_required.push_back(p.name);
      }
    }
    if (!parameters.empty()) op["parameters"] = std::move(parameters);
    if (!form_properties.empty()) {
      // The id contains the method, so GET and POST on one path get separate body schemas.
      const std::string body_name = "Body_" + id;
      Json schema = Json::object();
      schema["properties"] = std::move(form_properties);
      schema["type"] = "object";
      // Copied, not moved, because the test for `required` on the request body below still reads
      // it.
      if (!form_required.empty()) schema["required"] = form_required;
      schema["title"] = body_name;
      schemas[body_name] = std::move(schema);
      // One upload makes the whole form multipart, its text fields included.
      const char* media = has_files ? "multipart/form-data" : "application/x-www-form-urlencoded";
      Json body = Json::object();
      body["content"] = Json{{media, Json{{"schema", schema_ref(body_name)}}}};
      if (!form_required.empty()) body["required"] = true;
      op["requestBody"] = std::move(body);
    } else if (!body_record.empty()) {
      add_record_schemas(body_record, records, schemas);
      Json body = Json::object();
      body["content"] = Json{{"application/json", Json{{"schema", schema_ref(body_record)}}}};
      body["required"] = true;
      op["requestBody"] = std::move(body);
    }

    Json ok = Json::object();
    ok["description"] = "Successful Response";
    // Html goes first, so a reply record set on such a route is neither referenced nor added. A
    // route with neither gets an empty schema, which allows any JSON.
    if (route.reply == ReplyOption::Html) {
      ok["content"] = Json{{"text/html", Json{{"schema", Json{{"type", "string"}}}}}};
    } else if (!route.reply_record.empty()) {
      ok["content"] = Json{{"application/json", Json{{"schema", schema_ref(route.reply_record)}}}};
      add_record_schemas(route.reply_record, records, schemas);
    } else {
      ok["content"] = Json{{"application/json", Json{{"schema", Json::object()}}}};
    }
    Json responses = Json::object();
    responses["200"] = std::move(ok);
    // A route without parameters has no input to reject and so lists no 422. The schema referred
    // to here is added once, after the loop, which is what any_validation is for.
    if (!route.params.empty()) {
      any_validation = true;
      Json invalid = Json::object();
      invalid["description"] = "Validation Error";
      invalid["content"] = Json{{"application/json", Json{{"schema", schema_ref("HTTPValidationError")}}}};
      responses["422"] = std::move(invalid);
    }
    op["responses"] = std::move(responses);
    // Routes that share a path gather under one entry, keyed by method; a later route with the
    // same path and method replaces the earlier one.
    paths[route.path][vt::ascii_lower(route.method)] = std::move(op);
  }
  doc["paths"] = std::move(paths);
  if (any_validation) {
    Json extra = validation_schemas();
    // Assigned after the routes' own schemas, so these two replace a record of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) schemas[it.key()] = it.value();
  }
  if (!schemas.empty()) {
    Json components = Json::object();
    Json sorted = Json::object();
    for (auto& [name, schema] : schemas) sorted[name] = std::move(schema);
    components["schemas"] = std::move(sorted);
    doc["components"] = std::move(components);
  }
  return doc;
}

}  // namespace vt::api
