#pragma once
// runtime/telemetry.json: everything the worker knows, written whole and
// atomically after every contract visit and every loop; the console polls it.
//
//  new_telemetry    the document at start: phase "starting", no rows, no
//                   account snapshot, the fixed capability list.
//  telemetry_row    one contract's row from its trader; `previous` (the row
//                   last published, or null) carries disabled_since forward.
//  publish          while running, recomputes the summary `error` from the
//                   rows; in every phase stamps `heartbeat` and replaces the file.
//                   Errors propagate (the worker ends on them).

#include <filesystem>
#include <set>
#include <string>

#include "core/document_text.h"
#include "core/json.h"

namespace harbrook {
class SymbolTrader;
}

namespace harbrook::worker {

Json new_telemetry(const std::string& mode, const std::string& engine_id, long long pid, double started_at);

Json telemetry_row(const SymbolTrader& trader, const Json& previous, bool startup_blocked, double now);

// "交易对异常：A、B；请查看各行错误，其余交易对独立检查和运行", or empty.
std::string summary_error(const Json& rows);

void publish(const std::filesystem::path& account_root, Json& telemetry, double now);

// publish() for the worker, which keeps one telemetry document for its whole
// run and publishes it after every contract visit. The writer keeps the text
// it wrote in pieces (DocumentText): a row's text is formed again only after
// set_row() replaced it, the account snapshot's members (`account`,
// `positions`, `orders`) only after account_changed(), and the other members,
// all small, on every publish. The bytes written are those of publish().
// Rows or members that changed in any other way (added, dropped, reordered
// behind the writer's back) make it form the whole document again.
class TelemetryWriter {
 public:
  void set_row(Json& telemetry, const std::string& symbol, Json row);
  void account_changed() { account_changed_ = true; }
  void publish(const std::filesystem::path& account_root, Json& telemetry, double now);

 private:
  // True when the kept text still has the document's members and rows in
  // the document's order (new ones only at the end, and only changed rows).
  bool in_step(const Json& telemetry) const;

  DocumentText text_{"symbols"};
  bool formed_ = false;
  bool account_changed_ = true;
  std::set<std::string> changed_rows_;
  std::set<std::string> erring_rows_;  // rows set with a non-empty error
};

}  // namespace harbrook::worker
