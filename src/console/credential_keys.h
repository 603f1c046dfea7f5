#pragma once
// One API key serves one trading account per mode: ensure_unique_key refuses a
// key (ValidationError) that another trading account already stores for the
// same mode, each read through the credential store at its own account root.
// A credential store that cannot be read fails with its own error.

#include <string>

#include "core/json.h"

namespace harbrook::console {

struct RequestContext;

void ensure_unique_key(RequestContext& context, const Json& api_key, const std::string& mode);

}  // namespace harbrook::console
