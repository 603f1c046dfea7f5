#pragma once
// DocumentText: the document form (write_json) of a JSON object, kept as text
// and edited in place, for documents that are rewritten whole after every
// small change (the strategy state, the telemetry).
//
// One member of the object, the table (`symbol_states`, `symbols`), is kept
// entry by entry: replacing one entry forms only that entry's text and splices
// it into the document text; the other entries' texts are kept as they were.
// The other members are kept member by member the same way. text() is always
// byte for byte write_json of the object the edits describe: members and
// entries keep their places, new ones go at the end (as in Json itself).
//
//  assign(document)   forms the whole text of an object. A table member that
//                     is not an object is kept as it is until the first
//                     set_entry, which replaces it by an object in its place.
//  set_member         a member other than the table (added at the end if new;
//                     std::invalid_argument for the table itself).
//  set_entry          an entry of the table (the table is added at the end of
//                     the document if it is missing).
//  remove_entry       drops an entry (nothing when there is none).
// Every edit forms its text before it changes anything, so a value that
// cannot be written (a non-finite number, JsonError) leaves the text as it was.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"

namespace harbrook {

class DocumentText {
 public:
  explicit DocumentText(std::string table);

  void assign(const Json& document);  // REQUIRES: document.is_object()
  void set_member(const std::string& key, const Json& value);
  void set_entry(const std::string& name, const Json& value);
  // The same with the entry's value already formed (append_document_json at
  // depth 2, or DocumentObjectWriter at depth 2).
  void set_entry_text(const std::string& name, std::string_view value_text);
  void remove_entry(const std::string& name);
  void clear();  // an empty object

  const std::string& text() const { return text_; }
  const std::string& table() const { return table_; }
  // Names of the members, and of the table's entries, in document order.
  std::vector<std::string> member_names() const;
  std::vector<std::string> entry_names() const;
  size_t entry_count() const { return entries_.size(); }
  const std::string& entry_name(size_t i) const { return entries_[i].key; }
  bool has_entry(const std::string& name) const { return entry_index_.count(name) != 0; }
  bool has_member(const std::string& key) const;
  // The entry's text as it stands in the document ("\n    \"name\": value"),
  // empty when there is none.
  std::string_view entry_text(const std::string& name) const;
  // The text an entry of `name` with the formed value would have.
  static std::string entry_text_of(const std::string& name, std::string_view value_text);

 private:
  // A member's or entry's text ("\n  \"key\": value"), without the comma
  // that separates it from the one before.
  struct Span {
    std::string key;
    size_t begin = 0;
    size_t size = 0;
  };

  std::string member_text(const std::string& key, const Json& value) const;
  std::string entry_text(const std::string& name, const Json& value) const;
  void splice(size_t begin, size_t size, const std::string& with, size_t first_member_after,
              size_t first_entry_after);
  size_t table_member() const;  // index in members_, or npos
  void table_from(const Json& value);
  void reindex_entries();

  std::string table_;
  std::string text_ = "{}";
  std::vector<Span> members_;
  std::vector<Span> entries_;  // inside the table member's span
  std::unordered_map<std::string, size_t> entry_index_;
  bool table_is_object_ = false;  // the table member exists and is an object
};

}  // namespace harbrook
