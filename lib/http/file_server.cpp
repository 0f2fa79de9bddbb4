#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "http/content_coding.h"
#include "http/etag.h"
#include "http/http_date.h"
#include "http/mime.h"
#include "http/sniff.h"
#include "http/url.h"
#include "log/log.h"
#include "text/ascii.h"

namespace porch::http {
namespace {

// The folders whose files may be served, by their real paths: a file, a folder or a stored form
// that resolves (through symbolic links) to a place outside all of them is taken as missing. No
// folders means no such check.
class Published {
 public:
  explicit Published(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) {
      char* real = ::realpath(f.c_str(), nullptr);
      if (real == nullptr) continue;  // no such folder: nothing can resolve into it
      dirs_.emplace_back(real);
      std::free(real);
    }
    checked_ = !folders.empty();
  }

  // Whether the file lies inside a published folder. The answer is remembered with a kept
  // descriptor, which stands for the very file unchanged (its content, size, mode, owner and
  // times), so a file served again costs no lookup of its real path. A kept file whose folder
  // was moved elsewhere keeps its verdict while it is kept: its bytes are the ones found inside.
  bool Holds(const File& file) const {
    if (!checked_ || file.PassedCheck(id_)) return true;
    if (!Holds(file.fd())) return false;
    file.NotePassedCheck(id_);
    return true;
  }

  // Whether the open descriptor's file lies inside a published folder.
  bool Holds(int fd) const {
    if (!checked_) return true;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[4096];
    ssize_t n = ::readlink(link, buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return false;
    return inside(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Whether the path (resolved through its links) lies inside a published folder.
  bool Holds(const std::string& path) const {
    if (!checked_) return true;
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return false;
    bool in = inside(real);
    std::free(real);
    return in;
  }

 private:
  bool inside(std::string_view real) const {
    for (const std::string& d : dirs_) {
      if (real.starts_with(d) && (real.size() == d.size() || real[d.size()] == '/' || d == "/"))
        return true;
    }
    return false;
  }

  std::vector<std::string> dirs_;
  bool checked_ = false;
  // Unique in the process, so that a verdict of another checker (of a site since replaced) is
  // never taken for one of this.
  const std::uint64_t id_ = nextId.fetch_add(1, std::memory_order_relaxed);
  static inline std::atomic<std::uint64_t> nextId{1};
};

enum class Cond { None, True, False };

// A list precondition against the served file's entity tag, in the terms of the date ones.
Cond matchTags(const Request& r, std::string_view field, std::string_view etag, bool weak) {
  switch (MatchETagList(r.headers, field, etag, weak)) {
    case TagMatch::Absent:
      return Cond::None;
    case TagMatch::Match:
      return Cond::True;
    case TagMatch::NoMatch:
      break;
  }
  return Cond::False;
}

bool isGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// A date precondition: None without the header, with an unreadable date or an unknown
// modification time; else whether the file was modified no later than the date.
Cond notModifiedSince(const Request& r, std::string_view name, std::int64_t mtime) {
  auto v = r.headers.Get(name);
  if (!v || v->empty() || mtime == 0) return Cond::None;
  auto t = ParseHTTPDate(*v);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

Cond checkIfRange(const Request& r, std::int64_t mtime, std::string_view etag) {
  auto v = r.headers.Get("If-Range");
  if (!v || v->empty()) return Cond::None;
  // An entity tag matches the file's own by strong comparison; a date matches the exact
  // modification time.
  if (auto tag = ScanETag(*v).first; !tag.empty()) {
    return StrongETagMatch(tag, etag) ? Cond::True : Cond::False;
  }
  if (mtime == 0) return Cond::False;
  auto t = ParseHTTPDate(*v);
  return t && *t == mtime ? Cond::True : Cond::False;
}

void writeNotModified(ResponseWriter& w) {
  w.Header().Del("Content-Type");
  w.Header().Del("Content-Length");
  w.Header().Del("Content-Encoding");
  w.WriteHeader(304);
}

// Evaluates the preconditions in the order RFC 9110 gives them. Returns true when the answer
// (412 or 304) has been written; otherwise `range` is the Range header still to be honoured.
bool checkPreconditions(ResponseWriter& w, const Request& r, std::int64_t mtime,
                        std::string_view etag, std::string_view& range) {
  Cond c = matchTags(r, "If-Match", etag, /*weak=*/false);
  if (c == Cond::None) c = notModifiedSince(r, "If-Unmodified-Since", mtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (matchTags(r, "If-None-Match", etag, /*weak=*/true)) {
    case Cond::True:
      if (isGetOrHead(r)) {
        writeNotModified(w);
      } else {
        w.WriteHeader(412);
      }
      return true;
    case Cond::None:
      if (isGetOrHead(r) && notModifiedSince(r, "If-Modified-Since", mtime) == Cond::True) {
        writeNotModified(w);
        return true;
      }
      break;
    case Cond::False:
      break;
  }
  // Ranges are defined for GET (and so for the headers of HEAD) only.
  range = {};
  if (!isGetOrHead(r)) return false;
  if (auto v = r.headers.Get("Range")) {
    range = *v;
    if (checkIfRange(r, mtime, etag) == Cond::False) range = {};
  }
  return false;
}

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

enum class RangeKind { Ignore, Satisfiable, Unsatisfiable };

// The most ranges answered as such; a longer list gets the whole file (each part of a multipart
// body costs memory and a header of its own, so a request of small ranges would make an answer
// many times its size).
constexpr std::size_t kMaxRanges = 200;

struct ParsedRanges {
  RangeKind kind = RangeKind::Ignore;
  std::vector<ByteRange> ranges;
};

// 1*DIGIT, saturating at the largest value instead of overflowing.
std::optional<std::uint64_t> parseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (!porch::text::IsASCIIDigit(c)) return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

// A Range header against a representation of `size` bytes. Another unit than "bytes" and
// invalid syntax are ignored (the whole file is sent); a set in which no range overlaps the file
// is unsatisfiable. An empty file satisfies no range, and its ranges are ignored.
ParsedRanges parseRange(std::string_view header, std::uint64_t size) {
  ParsedRanges out;
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualFoldASCII(TrimOWS(header.substr(0, eq)), "bytes")) {
    return out;
  }
  std::string_view set = header.substr(eq + 1);
  std::size_t requested = 0;
  while (true) {
    size_t comma = set.find(',');
    std::string_view rangeSpec = TrimOWS(set.substr(0, comma));
    if (!rangeSpec.empty()) {
      // Counted as asked for, before the parts outside the file are dropped, so a list that is
      // too long is ignored whatever the file's size.
      if (++requested > kMaxRanges) return {};
      size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return {};
      std::string_view first = TrimOWS(rangeSpec.substr(0, dash));
      std::string_view last = TrimOWS(rangeSpec.substr(dash + 1));
      if (first.empty()) {
        auto suffix = parseDigits(last);
        if (!suffix) return {};
        if (*suffix > 0 && size > 0) {
          std::uint64_t n = std::min(*suffix, size);
          out.ranges.push_back({size - n, n});
        }
      } else {
        auto from = parseDigits(first);
        if (!from) return {};
        std::optional<std::uint64_t> to;
        if (!last.empty()) {
          to = parseDigits(last);
          if (!to || *to < *from) return {};
        }
        if (*from < size) {
          std::uint64_t end = to ? std::min(*to, size - 1) : size - 1;
          out.ranges.push_back({*from, end - *from + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (requested == 0) return {};
  if (size == 0) return {};
  out.kind = out.ranges.empty() ? RangeKind::Unsatisfiable : RangeKind::Satisfiable;
  return out;
}

std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// A boundary of 60 random hex digits, so that it does not turn up in the file by chance.
std::string randomBoundary() {
  unsigned char bytes[30];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  for (unsigned char b : bytes) {
    out += porch::text::kLowerHexDigits[b >> 4];
    out += porch::text::kLowerHexDigits[b & 15];
  }
  return out;
}

// A relative redirect: "Location" as given, the query kept, no body.
void localRedirect(ResponseWriter& w, const Request& r, std::string location) {
  if (!r.rawQuery.empty()) {
    location += '?';
    location += r.rawQuery;
  }
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

// The last element of a path, trailing "/" ignored ("" gives ".", "/" gives "/").
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void openError(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      ErrorReply(w, "404 page not found", 404);
      return;
    case EACCES:
    case EPERM:
      ErrorReply(w, "403 Forbidden", 403);
      return;
    default:
      ErrorReply(w, "500 Internal Server Error", 500);
  }
}

void setLastModified(ResponseWriter& w, std::int64_t mtime) {
  if (mtime != 0) w.Header().Set("Last-Modified", FormatHTTPDate(mtime));
}

struct DirEntry {
  std::string name;
  bool isDir;
};

// Lists a directory: entries in byte order, subdirectories marked with a final "/" (a symbolic
// link counts as what it is, not as what it points to). A link that resolves outside the
// published folders is left out, as it cannot be served.
std::optional<std::vector<DirEntry>> readDirectory(int fd, const std::string& path,
                                                   const Published& published, int& err) {
  int dupfd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupfd < 0) {
    err = errno;
    return std::nullopt;
  }
  DIR* dir = ::fdopendir(dupfd);
  if (dir == nullptr) {
    err = errno;
    ::close(dupfd);
    return std::nullopt;
  }
  ::rewinddir(dir);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) {
        err = errno;
        ::closedir(dir);
        return std::nullopt;
      }
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    bool isLink = e->d_type == DT_LNK;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      bool known = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      isDir = known && S_ISDIR(st.st_mode);
      isLink = known && S_ISLNK(st.st_mode);
    }
    if (isLink && !published.Holds(path + "/" + e->d_name)) continue;
    entries.push_back({std::string(name), isDir});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void dirList(ResponseWriter& w, const std::string& path, int fd, std::int64_t mtime,
             const Published& published) {
  int err = 0;
  auto entries = readDirectory(fd, path, published, err);
  if (!entries) {
    log::Printf("http: error reading directory {}: {}", path, std::strerror(err));
    ErrorReply(w, "Error reading directory", 500);
    return;
  }
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (auto& e : *entries) {
    if (e.isDir) e.name += '/';
    body += "<a href=\"";
    body += HTMLEscape(EscapeRelativePath(e.name));
    body += "\">";
    body += HTMLEscape(e.name);
    body += "</a>\n";
  }
  body += "</pre>\n";
  setLastModified(w, mtime);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(std::make_shared<const std::string>(std::move(body)));
}

// What goes out for a file: the file itself, or a compressed form of it stored beside it.
struct StoredForm {
  ContentCoding coding = ContentCoding::Identity;
  std::shared_ptr<const File> file;  // null for the file itself
  struct stat st {};
};

// The compressed form stored beside the file at `path` ("PATH.br", "PATH.gz", regular files)
// that the request accepts most, if any; `beside` tells whether either stands there, as the
// answer then varies with Accept-Encoding. Only a request that carries Accept-Encoding looks,
// so the others cost no lookups and get the answer they always had.
StoredForm chooseStoredForm(const Request& r, const std::string& path, const Published& published,
                            bool& beside) {
  beside = false;
  if (!r.headers.Has("Accept-Encoding")) return {};
  StoredForm forms[2] = {{ContentCoding::Brotli, nullptr, {}}, {ContentCoding::Gzip, nullptr, {}}};
  for (StoredForm& form : forms) {
    int err = 0;
    const char* suffix = form.coding == ContentCoding::Brotli ? ".br" : ".gz";
    form.file = OpenFileToServe(path + suffix, form.st, err);
    if (form.file && (!S_ISREG(form.st.st_mode) || !published.Holds(*form.file)))
      form.file = nullptr;
    if (form.file) beside = true;
  }
  switch (ChooseCoding(r.headers,
                       {.brotli = forms[0].file != nullptr, .gzip = forms[1].file != nullptr})) {
    case ContentCoding::Brotli:
      return std::move(forms[0]);
    case ContentCoding::Gzip:
      return std::move(forms[1]);
    case ContentCoding::Identity:
      break;
  }
  return {};
}

// A strong tag from what a file's stat tells of its content, the modification time to the
// nanosecond and the size, and from its coding, since a compressed form is another
// representation than the same file served as itself.
std::string fileETag(const struct stat& st, ContentCoding coding) {
  const auto ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx", static_cast<unsigned long long>(ns),
                static_cast<unsigned long long>(st.st_size));
  std::string tag = buf;
  if (coding != ContentCoding::Identity) {
    tag += '-';
    tag += CodingName(coding);
  }
  tag += '"';
  return tag;
}

// `name` and `file` are the file the request names; `path` is where it lies, for the
// compressed forms beside it.
void serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                  const std::string& path, const struct stat& fileStat,
                  std::shared_ptr<const File> file, const Published& published) {
  bool beside = false;
  StoredForm form = chooseStoredForm(r, path, published, beside);
  if (beside) w.Header().Set("Vary", "Accept-Encoding");
  const struct stat& st = form.file ? form.st : fileStat;
  const std::int64_t mtime = st.st_mtim.tv_sec;
  setLastModified(w, mtime);
  const std::string etag = fileETag(st, form.coding);
  w.Header().Set("ETag", etag);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, mtime, etag, rangeHeader)) return;

  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;

  // The content type is the file's own, also for a compressed form of it.
  std::string ctype;
  if (auto given = w.Header().Get("Content-Type")) {
    ctype = *given;
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      char buf[kSniffLen];
      const bool regular = S_ISREG(fileStat.st_mode) && fileStat.st_size > 0;
      ssize_t n = regular ? ::pread(file->fd(), buf, sizeof buf, 0) : 0;
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.Header().Set("Content-Type", ctype);
  }
  if (form.file) file = std::move(form.file);

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    ParsedRanges parsed = parseRange(rangeHeader, size);
    if (parsed.kind == RangeKind::Unsatisfiable) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      ErrorReply(w, "invalid range: failed to overlap", 416);
      return;
    }
    ranges = std::move(parsed.ranges);
    // Ranges that add up to more than the file (like a long list of them, see parseRange) are a
    // broken client or an attack: send the file.
    std::uint64_t sum = 0;
    for (const auto& br : ranges) {
      sum += br.length;
      if (sum > size) {
        ranges.clear();
        break;
      }
    }
  }

  if (form.coding != ContentCoding::Identity) {
    w.Header().Set("Content-Encoding", std::string(CodingName(form.coding)));
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (ranges.size() == 1) {
    const ByteRange& br = ranges[0];
    w.Header().Set("Content-Range", contentRange(br, size));
    w.Header().Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    w.WriteFile(std::move(file), br.start, br.length);
    return;
  }
  if (ranges.size() > 1) {
    const std::string boundary = randomBoundary();
    ResponseWriter parts;  // collects the body to learn its length before the headers are set
    bool firstPart = true;
    for (const auto& br : ranges) {
      std::string head = firstPart ? "--" : "\r\n--";
      firstPart = false;
      head += boundary;
      head += "\r\nContent-Range: " + contentRange(br, size) + "\r\nContent-Type: " + ctype +
              "\r\n\r\n";
      parts.Write(std::make_shared<const std::string>(std::move(head)));
      parts.WriteFile(file, br.start, br.length);
    }
    parts.Write(std::make_shared<const std::string>("\r\n--" + boundary + "--\r\n"));
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    w.Header().Set("Content-Length", std::to_string(parts.BodySize()));
    w.WriteHeader(206);
    for (const auto& part : parts.Body()) {
      if (auto* bytes = std::get_if<std::shared_ptr<const std::string>>(&part)) {
        w.Write(*bytes);
      } else {
        const auto& fr = std::get<FileRange>(part);
        w.WriteFile(fr.file, fr.offset, fr.length);
      }
    }
    return;
  }
  w.Header().Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  w.WriteFile(std::move(file), 0, size);
}

class FileHandler {
 public:
  FileHandler(std::string root, const std::vector<std::string>& published)
      : root_(root.empty() ? "." : std::move(root)),
        published_(std::make_shared<const Published>(published)) {}

  void operator()(ResponseWriter& w, const Request& r) const {
    const std::string upath = r.path.starts_with('/') ? r.path : "/" + r.path;

    // ".../index.html" is named by its directory. Relative, so that it holds under any prefix.
    if (upath.ends_with("/index.html")) {
      localRedirect(w, r, "./");
      return;
    }

    const std::string name = PathClean(upath);   // rooted, so never above the root
    if (name.find('\0') != std::string::npos) {  // no file has such a name
      ErrorReply(w, "404 page not found", 404);
      return;
    }
    const std::string fullName = root_ + name;

    struct stat st;
    int err = 0;
    auto file = OpenFileToServe(fullName, st, err);
    if (!file) {
      openError(w, err);
      return;
    }
    if (!published_->Holds(*file)) {
      openError(w, ENOENT);  // a link out of the published folders: as if it were not there
      return;
    }

    // The canonical form names a directory with a final "/" and a file without one. The
    // redirect targets are relative and escaped, so a name with "?", "#", "%" or a line break
    // keeps its meaning and cannot reach the header as raw text.
    if (S_ISDIR(st.st_mode)) {
      if (upath.back() != '/') {
        localRedirect(w, r, EscapeRelativePath(std::string(baseName(upath)) + "/"));
        return;
      }
    } else if (upath.back() == '/') {
      std::string_view base = baseName(upath);
      if (base == "/" || base == ".") base = {};
      localRedirect(w, r, "../" + EscapePath(base));
      return;
    }

    std::string_view servedName = baseName(name);
    std::string index;  // the path of a directory's index.html, when that is served
    if (S_ISDIR(st.st_mode)) {
      index = fullName;
      if (index.back() != '/') index += '/';
      index += "index.html";
      struct stat ist;
      int ierr = 0;
      if (auto indexFile = OpenFileToServe(index, ist, ierr);
          indexFile && !S_ISDIR(ist.st_mode) && published_->Holds(*indexFile)) {
        file = std::move(indexFile);
        st = ist;
        servedName = "index.html";
      } else {
        index.clear();
      }
    }

    if (S_ISDIR(st.st_mode)) {
      const std::int64_t mtime = st.st_mtim.tv_sec;
      if (isGetOrHead(r) && notModifiedSince(r, "If-Modified-Since", mtime) == Cond::True) {
        setLastModified(w, mtime);
        writeNotModified(w);
        return;
      }
      dirList(w, fullName, file->fd(), mtime, *published_);
      return;
    }
    serveContent(w, r, servedName, index.empty() ? fullName : index, st, std::move(file),
                 *published_);
  }

 private:
  std::string root_;
  std::shared_ptr<const Published> published_;
};

}  // namespace

Handler FileServer(std::string root, const std::vector<std::string>& published) {
  return FileHandler(std::move(root), published);
}

}  // namespace porch::http
