#pragma once
// Texts people type into the console (account labels and notes, template
// names) and the random identifiers of the records the console creates.

#include <cstddef>
#include <string>

namespace harbrook::console {

struct TrimmedText {
  std::string text;          // without leading and trailing white space
  size_t chars = 0;          // code points of `text`
  bool has_control = false;  // a code point below 32 anywhere in the untrimmed text
};

// Trims white space as users type it, Unicode's included (the ideographic
// space of a Chinese keyboard among them). A byte that starts no valid UTF-8
// sequence counts as one character of its own.
TrimmedText trim_label(const std::string& raw);

// A random version-4 UUID as 32 lowercase hexadecimal characters.
std::string random_uuid_hex();

}  // namespace harbrook::console
