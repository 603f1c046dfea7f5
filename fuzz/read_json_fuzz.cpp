// read_json on arbitrary file content: it either returns a document or raises
// one of the reader's error kinds; never crashes. A document it returns must
// survive the writer's forms unchanged: written in document form and read again
// it is equal, and its canonical text (the signature's input) is a fixed point.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "core/documents.h"
#include "core/errors.h"
#include "core/json.h"
#include "fuzz_support.h"

using harbrook::Json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto path = harbrook::fuzz::scratch_file("document.json");
  harbrook::fuzz::write_bytes(path, data, size);
  Json document;
  try {
    document = harbrook::read_json(path);
  } catch (const std::exception& e) {
    harbrook::fuzz::require_expected(e);
    return 0;
  }
  std::string written;
  try {
    written = harbrook::write_json(document);
  } catch (const harbrook::JsonError&) {
    return 0;  // NaN or an infinity: the writer refuses them by design
  }
  if (harbrook::parse_json(written) != document) std::abort();
  const std::string canonical = harbrook::canonical_json(document);
  if (harbrook::canonical_json(harbrook::parse_json(canonical)) != canonical) std::abort();
  if (harbrook::signature(document).size() != 64) std::abort();
  return 0;
}
