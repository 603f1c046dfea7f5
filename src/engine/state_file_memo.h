#pragma once
// StateFileMemo: the state document as this process last read or wrote it.
//
// Every trader's save is a read-modify-write of the whole state document, and
// parsing that document grows with the number of contracts in it. Between two
// saves the file nearly always still holds exactly what this process wrote, so
// the memo keeps the parsed document beside the bytes it came from. read()
// still reads the file on every call and parses it only when its bytes differ
// from the remembered ones: a document that anyone else replaced or edited is
// always read afresh, and the result is always the parse of the file's current
// bytes. write() replaces the file (atomic_write_text, synced) with the edited
// document and remembers the written text.
//
//  read()   the current document; {} when the file does not exist. Errors as
//           read_json: a directory or an unreadable file raises
//           std::system_error, a malformed one JsonError naming the path.
//  write()  writes the document read() returned, as edited since. Between the
//           two the document is the caller's; when write() is not reached or
//           fails, the memo forgets it and the next read() parses the file.
//
// state_file_memo(path) is the process's memo of one state file. Hold its
// mutex() from read() to write().

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "core/json.h"

namespace harbrook {

class StateFileMemo {
 public:
  explicit StateFileMemo(std::filesystem::path path);
  ~StateFileMemo();
  StateFileMemo(const StateFileMemo&) = delete;
  StateFileMemo& operator=(const StateFileMemo&) = delete;

  std::mutex& mutex() { return mutex_; }

  Json& read();
  void write();

  // Parses of the file so far (a reused document is not counted).
  int parses() const { return parses_; }

 private:
  void forget();

  const std::filesystem::path path_;
  std::mutex mutex_;
  bool known_ = false;    // document_ is the parse of text_
  bool editing_ = false;  // read() handed document_ out; write() not yet done
  std::string text_;
  std::unique_ptr<Json> document_;
  int parses_ = 0;
};

// The memo of the state file at `path` (one per path for the process's life).
StateFileMemo& state_file_memo(const std::filesystem::path& path);

}  // namespace harbrook
