#pragma once
// Byte encodings shared across subsystems.

#include <optional>
#include <string>
#include <string_view>

namespace harbrook {

std::string hex_encode(std::string_view bytes);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::string_view bytes, bool padded);
// nullopt on malformed input. Accepts missing padding.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64url_decode(std::string_view text);

// Percent-encoding as in URLs: every byte but the unreserved characters
// (letters, digits, "-", "_", ".", "~") and those in `kept` becomes %XX with
// upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view kept = "");

// Leading and trailing white space (ASCII) removed.
std::string trim(std::string_view text);

// The bytes decoded as UTF-8 with every invalid sequence (each maximal
// subpart of one) replaced by U+FFFD, as valid UTF-8 text.
std::string utf8_with_replacement(std::string_view bytes);

// Constant-time comparison of two byte strings.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace harbrook
