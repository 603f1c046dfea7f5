#pragma once
// StateFileMemo: the state document as this process last wrote it, kept as
// its text with one piece per contract record (DocumentText).
//
// Every trader's save is a read-modify-write of the whole state document.
// Between two saves the file nearly always still is the one this process
// wrote, so the memo keeps the written text and the file's identity (device,
// inode, size, modification and change times) beside it. refresh() compares
// that identity with the file's and reads and parses the file again whenever
// it differs: a document that anyone else replaced (a new inode) or rewrote
// (new times, and on this system's kernels a change time that always moves
// once it has been looked at) is read afresh. save() forms only the saving
// contract's record, splices it into the kept text and replaces the file
// with the whole document (atomic_write_text, synced): the bytes are those
// write_json gives for the whole document.
//
//  refresh()  brings the memo in line with the file; a missing file is an
//             empty document. Errors as read_json: a directory or an
//             unreadable file raises std::system_error, a malformed one
//             JsonError naming the path. A document that is not an object
//             counts as an empty one.
//  save()     puts the record under the contract in `symbol_states` (added at
//             the end when new) and replaces the file. A record that cannot
//             be written (JsonError) changes nothing; a failed replacement
//             makes the next refresh() read the file again. When the file is
//             still the one this process wrote and already holds the very
//             same record but for its closing `updated_at` (the time of the
//             save), nothing is written: the file on disk is already this
//             state, and its `updated_at` stays the time of the last save
//             that changed the record.
//
// state_file_memo(path) is the process's memo of one state file. Hold its
// mutex() from refresh() to save().

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>

#include "core/document_text.h"
#include "core/documents.h"
#include "core/json.h"

namespace harbrook {

class StateFileMemo {
 public:
  explicit StateFileMemo(std::filesystem::path path);
  StateFileMemo(const StateFileMemo&) = delete;
  StateFileMemo& operator=(const StateFileMemo&) = delete;

  std::mutex& mutex() { return mutex_; }

  void refresh();
  void save(const std::string& symbol, const Json& record, Sync sync = Sync::kYes);
  // The same with the record already formed at depth 2 (SymbolTrader::
  // append_state_record).
  void save_text(const std::string& symbol, std::string_view record_text, Sync sync = Sync::kYes);

  // Parses of the file so far (a reused document is not counted).
  int parses() const { return parses_; }
  // Saves left out because the file already held the record (below).
  int skipped() const { return skipped_; }
  // The document text as last written or read.
  const std::string& text() const { return document_.text(); }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
    bool operator==(const Identity&) const = default;
  };
  // The file's identity; false when it does not exist. Raises for other errors.
  bool identify(Identity& identity) const;

  const std::filesystem::path path_;
  std::mutex mutex_;
  bool known_ = false;  // the file is the one last written, with identity_
  Identity identity_;
  DocumentText document_{"symbol_states"};
  int parses_ = 0;
  int skipped_ = 0;
};

// The memo of the state file at `path` (one per path for the process's life).
StateFileMemo& state_file_memo(const std::filesystem::path& path);

}  // namespace harbrook
