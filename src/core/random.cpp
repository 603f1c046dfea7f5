#include "core/random.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "core/encoding.h"

namespace harbrook {

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("random generator failed");
  }
  return out;
}

std::string random_hex(size_t chars) { return hex_encode(random_bytes((chars + 1) / 2)).substr(0, chars); }

std::string random_token(size_t count) { return base64url_encode(random_bytes(count), false); }

std::string random_text(size_t length, std::string_view alphabet) {
  // Rejection sampling keeps every character equally likely.
  const unsigned limit = 256 - (256 % alphabet.size());
  std::string out;
  out.reserve(length);
  while (out.size() < length) {
    for (unsigned char c : random_bytes(length)) {
      if (c < limit && out.size() < length) out.push_back(alphabet[c % alphabet.size()]);
    }
  }
  return out;
}

}  // namespace harbrook
