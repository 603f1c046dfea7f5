#pragma once
// The strict reading of JSON documents that come from outside (an imported
// file): where parse_json (core/json.h) is lenient, parse_strict_json refuses,
// as StrictJsonError naming the problem, a key repeated within one object, the
// words NaN and Infinity, a fractional number beyond a double, an integer
// beyond 64 bits, nesting deeper than 256 levels, and any syntax error (with
// its 1-based line and column, columns counted in characters).

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "core/json.h"

namespace harbrook {

class StrictJsonError : public std::runtime_error {
 public:
  enum Problem { kSyntax, kDuplicateKey, kNonFiniteLiteral, kNonFiniteNumber, kTooLarge };
  StrictJsonError(Problem problem, size_t line, size_t column)
      : std::runtime_error("strict JSON refused"), problem(problem), line(line), column(column) {}
  Problem problem;
  size_t line;    // kSyntax only
  size_t column;  // kSyntax only
};

Json parse_strict_json(std::string_view text);

}  // namespace harbrook
