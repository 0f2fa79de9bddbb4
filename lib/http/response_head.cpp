#include "http/response_head.h"

#include <optional>

namespace porch::http {
namespace {

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

// Appends a header value with CR and LF turned into blanks, so a value can never start a field
// of its own.
void appendValue(std::string& out, std::string_view v) {
  size_t start = out.size();
  out.append(v);
  if (v.find_first_of("\r\n") == std::string_view::npos) return;
  for (size_t i = start; i < out.size(); ++i)
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
}

}  // namespace

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  return true;
}

bool HeaderListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (EqualFoldASCII(TrimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

ResponseHeadFacts AppendResponseHead(std::string& head, const ResponseHeadInput& in) {
  bool keepAlive = in.keepAlive;
  int status = in.status;
  if (status < 100 || status > 999) status = 500;
  head.append("HTTP/1.1 ");
  appendNumber(head, static_cast<std::uint64_t>(status));
  head.push_back(' ');
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    head.append("status code ");
    appendNumber(head, static_cast<std::uint64_t>(status));
  } else {
    head.append(reason);
  }
  head.append("\r\n");

  bool bodyAllowed = status / 100 != 1 && status != 204 && status != 304;
  bool sawDate = false, sawConnection = false;
  std::optional<std::string_view> declaredLength;
  if (in.headers != nullptr) {
    for (const auto& [name, value] : in.headers->Entries()) {
      if (!IsToken(name)) continue;
      switch (name[0] | 0x20) {
        case 'c':
          if (EqualFoldASCII(name, "Content-Length")) {
            declaredLength = value;
            continue;
          }
          if (EqualFoldASCII(name, "Connection")) {
            sawConnection = true;
            if (HeaderListHas(value, "close")) keepAlive = false;
          }
          break;
        case 'd':
          if (EqualFoldASCII(name, "Date")) sawDate = true;
          break;
        case 't':
          // Bodies always go out with their length.
          if (EqualFoldASCII(name, "Transfer-Encoding")) continue;
          break;
        default:
          break;
      }
      head.append(name);
      head.append(": ");
      appendValue(head, value);
      head.append("\r\n");
    }
  }
  head.append(in.extraFields);
  if (!sawDate) {
    head.append("Date: ");
    head.append(in.date);
    head.append("\r\n");
  }
  const bool headOnly = in.headOnly;
  if (bodyAllowed && !headOnly) {
    head.append("Content-Length: ");
    appendNumber(head, in.bodySize);
    head.append("\r\n");
  } else if (declaredLength && (headOnly || status == 304)) {
    // A HEAD answer (or 304) may state the length of the body it does not carry.
    head.append("Content-Length: ");
    appendValue(head, *declaredLength);
    head.append("\r\n");
  } else if (headOnly && bodyAllowed && in.bodySize > 0) {
    head.append("Content-Length: ");
    appendNumber(head, in.bodySize);
    head.append("\r\n");
  }
  if (!keepAlive && !sawConnection) {
    head.append("Connection: close\r\n");
  } else if (keepAlive && in.version < 11 && !sawConnection) {
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  return {keepAlive, bodyAllowed && !headOnly};
}

void AppendErrorResponse(std::string& out, int status, std::string_view extraFields,
                         std::string_view date) {
  std::string_view reason = StatusText(status);
  std::string body = std::to_string(status) + " " + std::string(reason);
  out.append("HTTP/1.1 ");
  out.append(body);
  out.append("\r\nContent-Type: text/plain; charset=utf-8\r\nDate: ");
  out.append(date);
  out.append("\r\nContent-Length: ");
  appendNumber(out, body.size());
  out.append("\r\n");
  out.append(extraFields);
  out.append("Connection: close\r\n\r\n");
  out.append(body);
}

}  // namespace porch::http
