#include "console/labels.h"

#include <cstdint>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"

namespace harbrook::console {
namespace {

// One character of a UTF-8 text: its code point and where its bytes lie.
struct Char {
  uint32_t point;
  size_t offset;
  size_t length;
};

std::vector<Char> characters(const std::string& text) {
  std::vector<Char> chars;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length =
        lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length != 0 && i + length <= text.size();
    uint32_t point = length <= 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    if (!valid) {
      chars.push_back(Char{lead, i, 1});
      ++i;
      continue;
    }
    chars.push_back(Char{point, i, length});
    i += length;
  }
  return chars;
}

bool is_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

TrimmedText trim_label(const std::string& raw) {
  const std::vector<Char> chars = characters(raw);
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && is_space(chars[begin].point)) ++begin;
  while (end > begin && is_space(chars[end - 1].point)) --end;
  TrimmedText result;
  if (begin < end) {
    const size_t from = chars[begin].offset;
    result.text = raw.substr(from, chars[end - 1].offset + chars[end - 1].length - from);
  }
  result.chars = end - begin;
  for (const Char& c : chars) result.has_control = result.has_control || c.point < 32;
  return result;
}

std::string random_uuid_hex() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  return hex_encode(bytes);
}

}  // namespace harbrook::console
