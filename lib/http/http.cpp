/*
 * Collects a handler's answer in memory: headers as a list of pairs, the body as a list of shared
 * parts with a running byte total. A deferred answer adds one Completion, shared by the side that
 * finishes the work and the side that waits; its mutex settles which came first, and the later one
 * runs the continuation. ErrorReply goes through the same header, status and body calls as
 * handlers do.
 */
#include "http/http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace porch::http {

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The view points into the stored entry, so a later Set, Add or Del on these headers can
// invalidate it.
std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_)
    if (EqualFoldASCII(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : entries_)
    if (EqualFoldASCII(k, name)) out.emplace_back(v);
  return out;
}

void Headers::Set(std::string_view name, std::string value) {
  // The old entries go first, so the new value lands at the end of the list, not in the old one's
  // place.
  Del(name);
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Add(std::string_view name, std::string value) {
  entries_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

void Completion::Done() {
  std::function<void()> resume;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    resume = std::move(resume_);
  }
  // Runs with the mutex released, so the callback may use this Completion again without
  // deadlocking.
  if (resume) resume();
}

void Completion::OnDone(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    // Tested under the mutex Done takes, so the callback is either stored before Done looks for it
    // or run below. A second callback stored before Done replaces the first.
    if (!done_) {
      resume_ = std::move(resume);
      return;
    }
  }
  resume();
}

std::shared_ptr<Completion> ResponseWriter::Defer() {
  if (!deferred_) deferred_ = std::make_shared<Completion>();
  return deferred_;
}

void ResponseWriter::WriteHeader(int status) {
  // Write does not set this flag, so the status can still be chosen after body bytes were added.
  if (statusWritten_) return;
  statusWritten_ = true;
  status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  Write(std::make_shared<const std::string>(bytes));
}

void ResponseWriter::Write(std::shared_ptr<const std::string> bytes) {
  if (!bytes || bytes->empty()) return;
  // Counted before the move, which leaves the pointer null.
  bodySize_ += bytes->size();
  body_.emplace_back(std::move(bytes));
}

void ResponseWriter::WriteFile(std::shared_ptr<const File> file, std::uint64_t offset,
                               std::uint64_t length) {
  if (length == 0) return;
  bodySize_ += length;
  body_.emplace_back(FileRange{std::move(file), offset, length});
}

void ErrorReply(ResponseWriter& w, std::string_view text, int status) {
  // An earlier length would describe another body. Parts already written stay in front of the
  // text, and a status already written wins over the one given here.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(std::make_shared<const std::string>(std::move(body)));
}

// The views refer to string literals, so they stay valid for the whole run.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

}  // namespace porch::http
