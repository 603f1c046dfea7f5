#pragma once
// Cryptographically strong random values (OpenSSL's generator).

#include <string>

namespace harbrook {

std::string random_bytes(size_t count);
// `chars` lowercase hexadecimal characters (engine ids, revisions, file suffixes).
std::string random_hex(size_t chars);
// `count` random bytes in unpadded URL-safe Base64 (browser tokens use 32).
std::string random_token(size_t count = 32);
// `length` characters drawn uniformly from `alphabet`.
std::string random_text(size_t length, std::string_view alphabet);

}  // namespace harbrook
