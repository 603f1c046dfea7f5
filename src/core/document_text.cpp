#include "core/document_text.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace harbrook {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Inside the document form: a member line is indented by 2, a table entry by 4,
// and the table's closing brace by 2.
constexpr std::string_view kMemberIndent = "\n  ";
constexpr std::string_view kEntryIndent = "\n    ";
constexpr std::string_view kTableClose = "\n  }";

}  // namespace

DocumentText::DocumentText(std::string table) : table_(std::move(table)) {}

std::string DocumentText::member_text(const std::string& key, const Json& value) const {
  std::string out(kMemberIndent);
  append_json_string(out, key);
  out += ": ";
  append_document_json(out, value, 1);
  return out;
}

std::string DocumentText::entry_text(const std::string& name, const Json& value) const {
  std::string out(kEntryIndent);
  append_json_string(out, name);
  out += ": ";
  append_document_json(out, value, 2);
  return out;
}

size_t DocumentText::table_member() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key == table_) return i;
  }
  return kNone;
}

void DocumentText::reindex_entries() {
  entry_index_.clear();
  entry_index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) entry_index_.emplace(entries_[i].key, i);
}

void DocumentText::splice(size_t begin, size_t size, const std::string& with, size_t first_member_after,
                          size_t first_entry_after) {
  text_.replace(begin, size, with);
  const size_t grown = with.size();
  for (size_t i = first_member_after; i < members_.size(); ++i) members_[i].begin = members_[i].begin - size + grown;
  for (size_t i = first_entry_after; i < entries_.size(); ++i) entries_[i].begin = entries_[i].begin - size + grown;
}

void DocumentText::clear() {
  text_ = "{}";
  members_.clear();
  entries_.clear();
  entry_index_.clear();
  table_is_object_ = false;
}

void DocumentText::assign(const Json& document) {
  std::string text = "{";
  std::vector<Span> members;
  std::vector<Span> entries;
  bool table_is_object = false;
  for (auto it = document.begin(); it != document.end(); ++it) {
    if (!members.empty()) text += ',';
    Span member{it.key(), text.size(), 0};
    const Json& value = it.value();
    if (it.key() == table_ && value.is_object()) {
      table_is_object = true;
      text += kMemberIndent;
      append_json_string(text, it.key());
      text += ": ";
      if (value.empty()) {
        text += "{}";
      } else {
        text += '{';
        for (auto entry = value.begin(); entry != value.end(); ++entry) {
          if (entry != value.begin()) text += ',';
          Span span{entry.key(), text.size(), 0};
          text += kEntryIndent;
          append_json_string(text, entry.key());
          text += ": ";
          append_document_json(text, entry.value(), 2);
          span.size = text.size() - span.begin;
          entries.push_back(std::move(span));
        }
        text += kTableClose;
      }
    } else {
      text += kMemberIndent;
      append_json_string(text, it.key());
      text += ": ";
      append_document_json(text, value, 1);
    }
    member.size = text.size() - member.begin;
    members.push_back(std::move(member));
  }
  text += members.empty() ? "}" : "\n}";
  text_ = std::move(text);
  members_ = std::move(members);
  entries_ = std::move(entries);
  table_is_object_ = table_is_object;
  reindex_entries();
}

void DocumentText::set_member(const std::string& key, const Json& value) {
  if (key == table_) throw std::invalid_argument("the table is edited entry by entry");
  const std::string text = member_text(key, value);
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].key != key) continue;
    const size_t table_at = table_member();
    splice(members_[i].begin, members_[i].size, text, i + 1,
           table_at != kNone && i < table_at ? 0 : entries_.size());
    members_[i].size = text.size();
    return;
  }
  if (members_.empty()) {
    text_ = "{" + text + "\n}";
    members_.push_back({key, 1, text.size()});
    return;
  }
  const size_t at = text_.size() - 2;  // before the closing "\n}"
  text_.insert(at, "," + text);
  members_.push_back({key, at + 1, text.size()});
}

void DocumentText::set_entry(const std::string& name, const Json& value) {
  std::string value_text;
  append_document_json(value_text, value, 2);
  set_entry_text(name, value_text);
}

std::string DocumentText::entry_text_of(const std::string& name, std::string_view value_text) {
  std::string text(kEntryIndent);
  append_json_string(text, name);
  text += ": ";
  text += value_text;
  return text;
}

std::string_view DocumentText::entry_text(const std::string& name) const {
  auto found = entry_index_.find(name);
  if (found == entry_index_.end()) return {};
  const Span& entry = entries_[found->second];
  return std::string_view(text_).substr(entry.begin, entry.size);
}

void DocumentText::set_entry_text(const std::string& name, std::string_view value_text) {
  const std::string text = entry_text_of(name, value_text);
  size_t table_at = table_member();
  if (table_at == kNone || !table_is_object_) {
    // A table with this one entry, in place of the old member or at the end.
    std::string member(kMemberIndent);
    append_json_string(member, table_);
    member += ": {";
    const size_t entry_offset = member.size();
    member += text;
    member += kTableClose;
    if (table_at == kNone) {
      if (members_.empty()) {
        text_ = "{" + member + "\n}";
        members_.push_back({table_, 1, member.size()});
      } else {
        const size_t at = text_.size() - 2;
        text_.insert(at, "," + member);
        members_.push_back({table_, at + 1, member.size()});
      }
      table_at = members_.size() - 1;
      entries_.clear();
    } else {
      entries_.clear();
      splice(members_[table_at].begin, members_[table_at].size, member, table_at + 1, 0);
      members_[table_at].size = member.size();
    }
    entries_.push_back({name, members_[table_at].begin + entry_offset, text.size()});
    table_is_object_ = true;
    reindex_entries();
    return;
  }
  Span& table = members_[table_at];
  auto found = entry_index_.find(name);
  if (found != entry_index_.end()) {
    Span& entry = entries_[found->second];
    const size_t old_size = entry.size;
    splice(entry.begin, entry.size, text, table_at + 1, found->second + 1);
    entry.size = text.size();
    table.size = table.size - old_size + text.size();
    return;
  }
  if (entries_.empty()) {
    // "{}" at the end of the table member becomes "{<entry>\n  }".
    const size_t at = table.begin + table.size - 2;
    std::string value = "{" + text + std::string(kTableClose);
    splice(at, 2, value, table_at + 1, 0);
    table.size = table.size - 2 + value.size();
    entries_.push_back({name, at + 1, text.size()});
  } else {
    const size_t at = entries_.back().begin + entries_.back().size;
    splice(at, 0, "," + text, table_at + 1, entries_.size());
    table.size += text.size() + 1;
    entries_.push_back({name, at + 1, text.size()});
  }
  entry_index_.emplace(name, entries_.size() - 1);
}

void DocumentText::remove_entry(const std::string& name) {
  auto found = entry_index_.find(name);
  if (found == entry_index_.end()) return;
  const size_t i = found->second;
  const size_t table_at = table_member();
  Span& table = members_[table_at];
  const size_t before = text_.size();
  if (entries_.size() == 1) {
    const size_t at = entries_[0].begin - 1;  // the table's "{"
    const size_t end = table.begin + table.size;
    entries_.clear();
    splice(at, end - at, "{}", table_at + 1, 0);
  } else if (i > 0) {
    splice(entries_[i].begin - 1, entries_[i].size + 1, "", table_at + 1, i + 1);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  } else {
    splice(entries_[0].begin, entries_[0].size + 1, "", table_at + 1, 1);
    entries_.erase(entries_.begin());
  }
  table.size -= before - text_.size();
  reindex_entries();
}

bool DocumentText::has_member(const std::string& key) const {
  for (const auto& m : members_) {
    if (m.key == key) return true;
  }
  return false;
}

std::vector<std::string> DocumentText::member_names() const {
  std::vector<std::string> names;
  names.reserve(members_.size());
  for (const auto& m : members_) names.push_back(m.key);
  return names;
}

std::vector<std::string> DocumentText::entry_names() const {
  std::vector<std::string> names;
  names.reserve(entries_.size());
  for (const auto& e : entries_) names.push_back(e.key);
  return names;
}

}  // namespace harbrook
