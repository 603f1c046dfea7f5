#include "monitor/details_cache.h"

#include <nlohmann/json.hpp>

namespace harbrook::monitor {
namespace {

constexpr size_t kMostEntries = 64;

}  // namespace

std::string answer_text(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Json DetailsBase::sections_json() const {
  Json out = Json::object();
  for (const Section& section : sections) {
    Json copy = Json::object();
    for (const auto& [key, value] : section.stored->items()) {
      if (key == "stale") continue;
      if (key == "rows" && section.cut) {
        Json rows = Json::array();
        for (const Json* row : section.kept) rows.push_back(*row);
        copy[key] = std::move(rows);
      } else {
        copy[key] = value;
      }
    }
    out[section.name] = std::move(copy);
  }
  return out;
}

std::string DetailsBase::sections_text(const std::string& stale_flags) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!text_.empty() && text_flags_ == stale_flags) return text_;
  std::string text = "{";
  size_t index = 0;
  for (const Section& section : sections) {
    if (index) text += ',';
    text += answer_text(Json(section.name));
    text += ":{";
    bool first = true;
    for (const auto& [key, value] : section.stored->items()) {
      if (key == "stale") continue;
      if (!first) text += ',';
      first = false;
      text += answer_text(Json(key));
      text += ':';
      if (key == "rows" && section.cut) {
        text += '[';
        for (size_t i = 0; i < section.kept.size(); ++i) {
          if (i) text += ',';
          text += answer_text(*section.kept[i]);
        }
        text += ']';
      } else {
        text += answer_text(value);
      }
    }
    if (!first) text += ',';
    text += "\"stale\":";
    text += index < stale_flags.size() && stale_flags[index] == '1' ? "true" : "false";
    text += '}';
    ++index;
  }
  text += '}';
  text_flags_ = stale_flags;
  text_ = text;
  return text;
}

std::shared_ptr<const DetailsBase> DetailsCache::get(const std::filesystem::path& location, int days,
                                                     const std::shared_ptr<const Json>& snapshot,
                                                     const std::shared_ptr<const Json>& curve,
                                                     int64_t period_start, const Build& build) {
  const auto key = std::make_pair(location, days);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second.snapshot == snapshot && it->second.curve == curve &&
        it->second.period_start == period_start) {
      return it->second.base;
    }
  }
  std::shared_ptr<const DetailsBase> base = build();
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() > kMostEntries) entries_.clear();
  entries_[key] = Entry{snapshot, curve, period_start, base};
  return base;
}

}  // namespace harbrook::monitor
