#pragma once
// Reading and replacing whole JSON documents, and their content signature.
//
//  read_json    the parsed document; a copy of `fallback` only when the file does
//               not exist. Unreadable or malformed files raise (JsonError or
//               std::system_error); nothing is ever repaired.
//  atomic_json  writes `<name>.<random>.tmp` (0600, exclusive) in the target's
//               directory, fsyncs it, renames it over the target and syncs the
//               directory. On any failure the old file is untouched and no
//               temporary file remains. Non-finite numbers are refused.
//  signature    SHA-256 (lowercase hex) of canonical_json(value): the revision
//               token of configuration documents.

#include <filesystem>
#include <string>

#include "core/json.h"

namespace harbrook {

Json read_json(const std::filesystem::path& path);  // fallback null
Json read_json(const std::filesystem::path& path, const Json& fallback);

enum class Sync { kYes, kNo };
void atomic_json(const std::filesystem::path& path, const Json& value, Sync sync = Sync::kYes);

// Same replacement protocol for text that is already formed.
void atomic_write_text(const std::filesystem::path& path, const std::string& text, Sync sync = Sync::kYes);

std::string signature(const Json& value);

// Lowercase hexadecimal SHA-256 of bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace harbrook
