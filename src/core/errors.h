#pragma once
// The system's error kinds. Each carries the user-facing message verbatim.
//
//  ValidationError  bad input; the console answers 400 with the message.
//  ConflictError    the state forbids the action, or an exchange check failed; 409.
//  BusyError        a lock file is held elsewhere (a ConflictError).
//  JsonError        a stored document is not valid JSON (reported, never repaired).
//
// Worker-only kinds (LeverageError, MaintenanceStop) live with their modules.

#include <stdexcept>
#include <string>

namespace harbrook {

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(const std::string& message) : std::runtime_error(message) {}
};

class ConflictError : public std::runtime_error {
 public:
  explicit ConflictError(const std::string& message) : std::runtime_error(message) {}
};

inline constexpr const char* kBusyMessage = "进程或配置文件正在使用中，请稍后重试";

class BusyError : public ConflictError {
 public:
  BusyError() : ConflictError(kBusyMessage) {}
};

class JsonError : public std::runtime_error {
 public:
  explicit JsonError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace harbrook
