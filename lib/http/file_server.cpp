#include "http/file_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "http/mime.h"
#include "http/sniff.h"
#include "http/url.h"
#include "log/log.h"
#include "text/ascii.h"

namespace porch::http {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDayNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                         "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A small cursor over a date text.
struct Scanner {
  std::string_view s;
  bool ok = true;

  bool literal(std::string_view lit) {
    if (!ok || !s.starts_with(lit)) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly `n` digits.
  int digits(size_t n) {
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // "hh:mm:ss", the time of day all three date forms share.
  struct Clock {
    int hh = 0, mm = 0, ss = 0;
  };
  Clock clock() {
    Clock c;
    c.hh = digits(2);
    literal(":");
    c.mm = digits(2);
    literal(":");
    c.ss = digits(2);
    return c;
  }
  // One of `names`; returns its index.
  template <size_t N>
  int name(const char* const (&names)[N]) {
    if (!ok) return 0;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (s.starts_with(n)) {
        s.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    ok = false;
    return 0;
  }
};

std::optional<std::int64_t> toUnix(std::int64_t year, int month, int day, Scanner::Clock t) {
  const auto [hh, mm, ss] = t;
  if (month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hh > 23 ||
      mm > 59 || ss > 59) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hh * 3600 + mm * 60 + ss;
}

enum class Cond { None, True, False };

bool isOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Reads one entity tag (W/"x" or "x") at the start of `s`; returns it and the rest, or an empty
// tag when `s` does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

// The value of a list-valued header, its lines joined.
std::string listHeader(const Request& r, std::string_view name) {
  std::string out;
  for (std::string_view v : r.headers.Values(name)) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// If-Match / If-None-Match against a representation that has no entity tag: only "*" matches.
// Returns None for no header (or an empty one), True when "*" is listed, False otherwise.
Cond matchAny(const Request& r, std::string_view name) {
  std::string value = listHeader(r, name);
  std::string_view s = trimOWS(value);
  if (s.empty()) return Cond::None;  // absent, or present with no value
  while (true) {
    s = trimOWS(s);
    if (s.empty()) break;
    if (s[0] == ',') {
      s.remove_prefix(1);
      continue;
    }
    if (s[0] == '*') return Cond::True;
    auto [tag, rest] = scanETag(s);
    if (tag.empty()) break;
    s = rest;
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

Cond checkIfRange(const Request& r, std::int64_t mtime) {
  auto v = r.headers.Get("If-Range");
  if (!v || v->empty()) return Cond::None;
  // An entity tag never matches (no tags are sent); a date matches the exact modification time.
  if (!scanETag(*v).first.empty()) return Cond::False;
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
                        std::string_view& range) {
  Cond c = matchAny(r, "If-Match");
  if (c == Cond::None) c = notModifiedSince(r, "If-Unmodified-Since", mtime);
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }
  switch (matchAny(r, "If-None-Match")) {
    case Cond::True:  // "*": the file exists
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
    if (checkIfRange(r, mtime) == Cond::False) range = {};
  }
  return false;
}

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};

enum class RangeKind { Ignore, Satisfiable, Unsatisfiable };

// The most ranges answered as such; a longer list gets the whole file.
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
  if (eq == std::string_view::npos || !EqualFoldASCII(trimOWS(header.substr(0, eq)), "bytes")) {
    return out;
  }
  std::string_view set = header.substr(eq + 1);
  bool any = false;
  while (true) {
    size_t comma = set.find(',');
    std::string_view rangeSpec = trimOWS(set.substr(0, comma));
    if (!rangeSpec.empty()) {
      any = true;
      size_t dash = rangeSpec.find('-');
      if (dash == std::string_view::npos) return {};
      std::string_view first = trimOWS(rangeSpec.substr(0, dash));
      std::string_view last = trimOWS(rangeSpec.substr(dash + 1));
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
  if (!any) return {};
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

std::shared_ptr<const File> openFile(const std::string& path, struct stat& st, int& err) {
  // O_NONBLOCK: opening a FIFO must not stall the request; regular files read as usual.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  auto file = std::make_shared<const File>(fd);
  if (::fstat(fd, &st) != 0) {
    err = errno;
    return nullptr;
  }
  return file;
}

void setLastModified(ResponseWriter& w, std::int64_t mtime) {
  if (mtime != 0) w.Header().Set("Last-Modified", FormatHTTPDate(mtime));
}

struct DirEntry {
  std::string name;
  bool isDir;
};

// Lists a directory: entries in byte order, subdirectories marked with a final "/" (a symbolic
// link counts as what it is, not as what it points to).
std::optional<std::vector<DirEntry>> readDirectory(int fd, int& err) {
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
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir =
          ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDir});
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

void dirList(ResponseWriter& w, const std::string& path, int fd, std::int64_t mtime) {
  int err = 0;
  auto entries = readDirectory(fd, err);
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

void serveContent(ResponseWriter& w, const Request& r, std::string_view name, const struct stat& st,
                  std::shared_ptr<const File> file) {
  const std::int64_t mtime = st.st_mtim.tv_sec;
  setLastModified(w, mtime);
  std::string_view rangeHeader;
  if (checkPreconditions(w, r, mtime, rangeHeader)) return;

  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;

  std::string ctype;
  if (auto given = w.Header().Get("Content-Type")) {
    ctype = *given;
  } else {
    ctype = TypeByExtension(Extension(name));
    if (ctype.empty()) {
      char buf[kSniffLen];
      ssize_t n = size > 0 ? ::pread(file->fd(), buf, sizeof buf, 0) : 0;
      ctype = DetectContentType(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    }
    w.Header().Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  if (!rangeHeader.empty()) {
    ParsedRanges parsed = parseRange(rangeHeader, size);
    if (parsed.kind == RangeKind::Unsatisfiable) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      ErrorReply(w, "invalid range: failed to overlap", 416);
      return;
    }
    ranges = std::move(parsed.ranges);
    // Ranges that add up to more than the file, or a long list of them (each part of a multipart
    // body costs memory and a header of its own, so a request of small ranges would make an
    // answer many times its size), are a broken client or an attack: send the file.
    if (ranges.size() > kMaxRanges) ranges.clear();
    std::uint64_t sum = 0;
    for (const auto& br : ranges) {
      sum += br.length;
      if (sum > size) {
        ranges.clear();
        break;
      }
    }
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
  explicit FileHandler(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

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
    auto file = openFile(fullName, st, err);
    if (!file) {
      openError(w, err);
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
    if (S_ISDIR(st.st_mode)) {
      std::string index = fullName;
      if (index.back() != '/') index += '/';
      index += "index.html";
      struct stat ist;
      int ierr = 0;
      if (auto indexFile = openFile(index, ist, ierr); indexFile && !S_ISDIR(ist.st_mode)) {
        file = std::move(indexFile);
        st = ist;
        servedName = "index.html";
      }
    }

    if (S_ISDIR(st.st_mode)) {
      const std::int64_t mtime = st.st_mtim.tv_sec;
      if (isGetOrHead(r) && notModifiedSince(r, "If-Modified-Since", mtime) == Cond::True) {
        setLastModified(w, mtime);
        writeNotModified(w);
        return;
      }
      dirList(w, fullName, file->fd(), mtime);
      return;
    }
    serveContent(w, r, servedName, st, std::move(file));
  }

 private:
  std::string root_;
};

}  // namespace

std::string FormatHTTPDate(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDayNames[tm.tm_wday],
                tm.tm_mday, kMonthNames[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    Scanner sc{s};
    sc.name(kDayNames);
    sc.literal(", ");
    int day = sc.digits(2);
    sc.literal(" ");
    int month = sc.name(kMonthNames) + 1;
    sc.literal(" ");
    int year = sc.digits(4);
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" GMT");
    if (sc.ok && sc.s.empty()) return toUnix(year, month, day, t);
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year from 69 on is 19xx.
  {
    Scanner sc{s};
    sc.name(kLongDayNames);
    sc.literal(", ");
    int day = sc.digits(2);
    sc.literal("-");
    int month = sc.name(kMonthNames) + 1;
    sc.literal("-");
    int yy = sc.digits(2);
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" GMT");
    if (sc.ok && sc.s.empty()) return toUnix(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, t);
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  {
    Scanner sc{s};
    sc.name(kDayNames);
    sc.literal(" ");
    int month = sc.name(kMonthNames) + 1;
    sc.literal(" ");
    int day = 0;
    if (sc.ok && sc.s.starts_with(' ')) {
      sc.literal(" ");
      day = sc.digits(1);
    } else {
      day = sc.digits(2);
    }
    sc.literal(" ");
    Scanner::Clock t = sc.clock();
    sc.literal(" ");
    int year = sc.digits(4);
    if (sc.ok && sc.s.empty()) return toUnix(year, month, day, t);
  }
  return std::nullopt;
}

Handler FileServer(std::string root) { return FileHandler(std::move(root)); }

}  // namespace porch::http
