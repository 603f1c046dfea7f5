#pragma once
// JSON documents: the in-memory value, the lenient reader and the three text forms.
//
// Json is nlohmann's insertion-ordered value. Integers and fractional numbers stay
// distinct (1 and 1.0 are different values with different texts).
//
//  parse_json      accepts NaN, Infinity and -Infinity as numbers; rejects anything
//                  else that is not strict JSON (JsonError). A repeated key keeps its
//                  first position and its last value. Nesting deeper than 256
//                  arrays/objects is refused (JsonError), so no document can
//                  exhaust the stack.
//  write_json      the document form: 2-space indentation, one item per line, `": "`,
//                  non-ASCII as itself. Non-finite numbers raise JsonError.
//  canonical_json  keys sorted by code point at every depth, no white space.
//  inline_json     one line, `", "` between items and `": "` after keys.
//  number_text     the shortest text that reads back to the same double, with `.0`
//                  on integral values and exponent form below 1e-4 and from 1e16.

#include <nlohmann/json_fwd.hpp>

#include <string>
#include <string_view>

namespace harbrook {

using Json = nlohmann::ordered_json;

Json parse_json(std::string_view text);

std::string write_json(const Json& value);
// write_json of `value` as it appears nested `depth` levels deep in a document
// (its inner lines indented by 2 × (depth + 1)), appended to `out`.
void append_document_json(std::string& out, const Json& value, int depth);
// `text` as a JSON string (quoted, escaped as the writers escape), appended.
void append_json_string(std::string& out, std::string_view text);

// Writes an object member by member, exactly as append_document_json would
// write an object holding those members at `depth`, without the object
// itself: for records formed from fields rather than copied into a Json
// first. finish() closes the object; a value that cannot be written raises
// JsonError as write_json does, leaving `out` partly written.
class DocumentObjectWriter {
 public:
  DocumentObjectWriter(std::string& out, int depth);
  void member(std::string_view key, const Json& value);
  void finish();

 private:
  std::string& out_;
  int depth_;
  bool empty_ = true;
};
std::string canonical_json(const Json& value);
std::string inline_json(const Json& value);

// Text of a double as the system writes numbers everywhere ("0.1", "1.0",
// "1e-08", "1e+16"); "NaN", "Infinity", "-Infinity" for non-finite values.
std::string number_text(double value);

// Text of a JSON number value (integers as digits, floats as number_text).
// REQUIRES: value.is_number().
std::string number_text(const Json& value);

// Six significant digits, trailing zeros dropped, exponent form below 1e-4 and
// from 1e6 ("1e-08", "1e+09", "604800"): the form used inside range messages.
std::string short_number_text(double value);

// True for a JSON number (not a boolean); finite_number also rejects NaN/infinity.
bool is_number(const Json& value);
bool is_finite_number(const Json& value);

// Whether a value counts as set where records speak of a "true or non-empty"
// field: false for null, false, a zero number, "" and an empty array or
// object; true for everything else. (nlohmann's empty() is false for every
// string, "" included, so it cannot answer this.)
bool holds_value(const Json& value);

}  // namespace harbrook
