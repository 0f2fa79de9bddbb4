#pragma once
// The head of an answer on the wire (status line, fields, blank line), built from what a handler
// left in its ResponseWriter. A pure function of its inputs, so that every rule about which
// fields go out (Content-Length, Date, Connection) is testable without a connection.

#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace porch::http {

// What the connection needs to know about an answer besides its head.
struct ResponseHeadFacts {
  bool keepAlive = true;    // false when the connection closes after this answer
  bool bodyAllowed = true;  // false for HEAD, 1xx, 204 and 304: the body stays unsent
};

struct ResponseHeadInput {
  int status = 200;
  const Headers* headers = nullptr;
  std::uint64_t bodySize = 0;
  bool headOnly = false;  // a HEAD request
  bool keepAlive = true;  // what the request's framing allows
  unsigned version = 11;  // the request's HTTP version, 10 or 11
  std::string_view date;  // the Date value, unless the handler set one
  // Whole fields ("Name: value\r\n") added after the handler's own, such as the HSTS field of
  // an HTTPS connection; empty for plain HTTP.
  std::string_view extraFields;
};

// Appends the answer's head to `out`.
ResponseHeadFacts AppendResponseHead(std::string& out, const ResponseHeadInput& in);

// Appends the server's own whole answer (head and its short text body) to a request it could not
// take; the connection closes after it. `extraFields` are whole fields, as above.
void AppendErrorResponse(std::string& out, int status, std::string_view extraFields,
                         std::string_view date);

// Whether `name` is a token, as a field name must be; answers leave out fields whose name is not.
bool IsToken(std::string_view name);

// Whether a comma-separated header value lists `token`, without regard to ASCII case.
bool HeaderListHas(std::string_view value, std::string_view token);

}  // namespace porch::http
