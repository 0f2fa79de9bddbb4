#pragma once
// porch's own small HTTP types. Routers, middlewares and handlers see only these; the Beast
// server (server.cpp) turns wire requests into Request and serialises ResponseWriter afterwards.
// Nothing reaches the socket before the handler has returned (or, for an answer it deferred,
// before the answer is done), so a page is always complete.

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "text/ascii.h"

namespace porch::http {

// Header names, tokens and range units compare without regard to ASCII case.
using porch::text::EqualFoldASCII;

// `s` without the blanks and tabs (a header's optional white space) at either end.
std::string_view TrimOWS(std::string_view s);

// Header fields in the order they were added; names compare without regard to ASCII case.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of the field, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every earlier value of the field.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

struct Request {
  std::string method;     // the request line's method token, exactly as sent
  std::string target;     // the request target, exactly as sent
  std::string rawPath;    // the target's path, percent-escapes as they stand
  std::string path;       // rawPath with percent-escapes resolved
  std::string rawQuery;   // what follows the first "?", without it
  bool hasQuery = false;  // the target held a "?" (possibly with nothing after it)
  unsigned version = 11;  // 10 for HTTP/1.0, 11 for HTTP/1.1
  Headers headers;
};

// An open file, closed when the last body part that refers to it is gone (or, for a descriptor
// kept open to serve the file again, when its keeper lets it go).
//
// A file made with its path can be put aside while its answer waits behind others (Park closes
// or lets go of the descriptor) and is opened again by that path just before its bytes are sent
// (Open), so a queue of unsent answers holds no descriptors. Reopened, it must still be the same
// file (device, inode and size), or Open fails: the answer described that file. A File belongs to
// the one answer that refers to it and is used by one thread at a time.
class File {
 public:
  struct Identity {
    std::uint64_t device = 0, inode = 0, size = 0;
  };

  explicit File(int fd) : fd_(fd) {}
  File(int fd, std::string path, Identity identity)
      : fd_(fd), path_(std::move(path)), identity_(identity) {}
  // A descriptor that `keeper` owns and closes (one kept open for several answers); this File
  // only borrows it.
  File(std::shared_ptr<const void> keeper, int fd, std::string path, Identity identity)
      : fd_(fd), path_(std::move(path)), identity_(identity), keeper_(std::move(keeper)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The open descriptor, or -1 while the file is put aside.
  int fd() const { return fd_; }
  // Closes the descriptor of a file that can be opened again; does nothing otherwise.
  void Park() const;
  // The descriptor, opening a put-aside file again; -1 (with errno set, ESTALE when the path now
  // names another file) when that fails.
  int Open() const;

  // A check of where the file lies (by a checker that `checker` names, unique in the process),
  // remembered with a descriptor kept open between requests: such a descriptor stands for the
  // very file, unchanged, so the verdict holds as long as it is kept. A file opened anew has
  // none.
  bool PassedCheck(std::uint64_t checker) const;
  void NotePassedCheck(std::uint64_t checker) const;

 private:
  mutable int fd_;
  std::string path_;
  Identity identity_;
  mutable std::shared_ptr<const void> keeper_;  // set while fd_ is borrowed
};

// Opens `path` to serve it, as a File that can be put aside: from a descriptor kept open since
// an earlier request when the path still names that very file, unchanged; otherwise opened anew
// (and kept for the next request, when it is a regular file). `st` receives the file's status.
// nullptr, with errno in `err`, when it cannot be opened.
std::shared_ptr<const File> OpenFileToServe(const std::string& path, struct stat& st, int& err);

// How many descriptors of served files are kept open between requests, on every thread
// together. They are few: at most a thirty-second of the process's open-file limit.
std::size_t KeptFileDescriptors();

struct FileRange {
  std::shared_ptr<const File> file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// One piece of a response body: shared immutable bytes (sent without copying) or a region of a
// file (streamed from disk).
using BodyPart = std::variant<std::shared_ptr<const std::string>, FileRange>;

// Lets a handler finish its answer after it has returned, for work that must not run on the
// server's event loop. The server sends nothing of that answer, and reads no further request of
// its connection, until Done is called; Done may be called from any thread, once, after the
// answer's writer holds the whole answer.
class Completion {
 public:
  void Done();
  // For the server: runs `resume` once Done has been called (at once when it already was).
  void OnDone(std::function<void()> resume);

 private:
  std::mutex mu_;
  bool done_ = false;
  std::function<void()> resume_;
};

// Collects a handler's answer: header map, status and body. The status defaults to 200.
class ResponseWriter {
 public:
  Headers& Header() { return headers_; }
  const Headers& Header() const { return headers_; }

  // The first call decides the status; later calls are ignored.
  void WriteHeader(int status);
  int Status() const { return status_; }
  bool StatusWritten() const { return statusWritten_; }

  // Appends to the body. The string_view form copies; the shared form keeps a reference.
  void Write(std::string_view bytes);
  void Write(std::shared_ptr<const std::string> bytes);
  void WriteFile(std::shared_ptr<const File> file, std::uint64_t offset, std::uint64_t length);

  const std::vector<BodyPart>& Body() const { return body_; }
  std::uint64_t BodySize() const { return bodySize_; }

  // Marks the answer as finished later: the writer stays alive until the returned Completion is
  // done, and the answer is taken from it then.
  std::shared_ptr<Completion> Defer();
  const std::shared_ptr<Completion>& Deferred() const { return deferred_; }

 private:
  Headers headers_;
  int status_ = 200;
  bool statusWritten_ = false;
  std::vector<BodyPart> body_;
  std::uint64_t bodySize_ = 0;
  std::shared_ptr<Completion> deferred_;
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// The one form of every failure answer: an earlier Content-Length removed, plain-text content
// type, "X-Content-Type-Options: nosniff", the status, and the text followed by a newline.
void ErrorReply(ResponseWriter& w, std::string_view text, int status);

// The standard reason phrase of a status code ("Moved Permanently"), or "" when unknown.
std::string_view StatusText(int status);

}  // namespace porch::http
