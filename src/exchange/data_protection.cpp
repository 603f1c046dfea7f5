#include "exchange/data_protection.h"

#include "core/errors.h"

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#endif

namespace harbrook::data_protection {

#ifdef _WIN32

namespace {

std::string crypt(bool protect_bytes, std::string_view input) {
  DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{0, nullptr};
  BOOL ok = protect_bytes
                ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) throw ConflictError(kUnavailableMessage);
  std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return result;
}

}  // namespace

bool available() { return true; }
std::string protect(std::string_view plaintext) { return crypt(true, plaintext); }
std::string unprotect(std::string_view protected_bytes) { return crypt(false, protected_bytes); }

#else

bool available() { return false; }
std::string protect(std::string_view) { throw ConflictError(kUnavailableMessage); }
std::string unprotect(std::string_view) { throw ConflictError(kUnavailableMessage); }

#endif

}  // namespace harbrook::data_protection
