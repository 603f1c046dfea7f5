#pragma once
// Reading and replacing whole JSON documents, and their content signature.
//
//  read_json    the parsed document; a copy of `fallback` only when the file does
//               not exist. Unreadable or malformed files raise (JsonError or
//               std::system_error); nothing is ever repaired.
//  read_file_bytes  the file's whole content; nullopt only when it does not
//               exist. A directory or a failed read raises std::system_error.
//  parse_document   parse_json of a file's content, with the file's path at the
//               front of a JsonError's text (as read_json reports it).
//  atomic_json  writes `<name>.<random>.tmp` (0600, exclusive) in the target's
//               directory, fsyncs it, renames it over the target and syncs the
//               directory. On any failure the old file is untouched and no
//               temporary file remains. Non-finite numbers are refused.
//  signature    SHA-256 (lowercase hex) of canonical_json(value): the revision
//               token of configuration documents.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace harbrook {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path);
Json parse_document(const std::filesystem::path& path, std::string_view text);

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
