#include "console/account_files.h"

#include <nlohmann/json.hpp>

#include "core/config_schema.h"
#include "core/documents.h"
#include "core/errors.h"

namespace harbrook::console {
namespace {

bool non_empty(const Json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && holds_value(*it);
}

}  // namespace

std::filesystem::path config_path(const std::filesystem::path& root) { return root / "orvo.json"; }

Json read_config(const std::filesystem::path& root) {
  Json document;
  try {
    document = read_json(config_path(root));
  } catch (const JsonError& error) {
    throw ValidationError(error.what());
  }
  if (document.is_null()) throw std::runtime_error("orvo.json is missing in " + root.string());
  validate_config(document);
  return document;
}

Json read_telemetry(const std::filesystem::path& root) {
  Json telemetry = read_json(root / "runtime" / "telemetry.json", Json::object());
  return telemetry.is_object() ? telemetry : Json::object();
}

bool has_capability(const Json& telemetry, std::string_view capability) {
  auto it = telemetry.find("capabilities");
  if (it == telemetry.end() || !it->is_array()) return false;
  for (const Json& item : *it) {
    if (item.is_string() && item.get_ref<const std::string&>() == capability) return true;
  }
  return false;
}

double telemetry_heartbeat(const Json& telemetry) {
  auto it = telemetry.find("heartbeat");
  return it != telemetry.end() && it->is_number() ? it->get<double>() : 0;
}

std::filesystem::path state_file_path(const std::filesystem::path& root, std::string_view mode) {
  return root / (mode == "demo" ? "orvo_state_demo.json" : "orvo_state.json");
}

Json read_state_file(const std::filesystem::path& root, std::string_view mode) {
  Json document = read_json(state_file_path(root, mode), Json::object());
  return document.is_object() ? document : Json::object();
}

bool has_local_exposure(const Json& record) {
  if (!record.is_object()) return false;
  if (non_empty(record, "parked_cycles") || non_empty(record, "execution_guard")) return true;
  if (record.contains("in_position") && record["in_position"].is_boolean() && record["in_position"].get<bool>()) {
    return true;
  }
  auto layers = record.find("layers");
  if (layers != record.end() && layers->is_number() && layers->get<double>() > 0) return true;
  auto index = record.find("layer_idx");
  if (index != record.end() && index->is_number() && index->get<double>() >= 0) return true;
  return non_empty(record, "pending_exit") || non_empty(record, "pending_exit_order_id") ||
         non_empty(record, "pending_exit_cl_ord_id");
}

}  // namespace harbrook::console
