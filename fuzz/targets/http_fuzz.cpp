// The HTTP/1.1 request parser as porch's server runs it: the input is what one client sends on
// one connection, served by porch::http::ServeBytes (the server's own connection code: Beast's
// parser under the server's limits, the conversion to porch's Request, pipelining, answers and
// closing) with the router, the static handler and a handler that echoes the request into
// headers. Properties: no crash and no hang; every request a handler sees is well formed; the
// bytes that come back are a clean sequence of HTTP/1.1 answers, each with exactly one length
// that frames its body, no header line broken by a stray CR or LF, "Connection: close" only on
// the last; one answer per handled request; and nothing from outside the assets directory.

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"
#include "http/http.h"
#include "http/router.h"
#include "http/server.h"
#include "http/url.h"
#include "mvc/controllers/static.h"
#include "site.h"
#include "text/ascii.h"

namespace porch::fuzz {
namespace {

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (porch::text::IsASCIIAlnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

struct Seen {
  std::vector<std::string> methods;  // of every request a handler saw, in order
};

// The main page: the decoded path and a request header, back in answer headers (CR, LF and NUL
// in them must not break the answer apart).
void echo(http::ResponseWriter& w, const http::Request& req) {
  w.Header().Set("X-Path", req.path);
  if (auto value = req.headers.Get("X-Echo")) w.Header().Set("X-Echo", std::string(*value));
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write("main page for " + req.target + "\n");
}

// An answer larger than one write slice of the server.
void big(http::ResponseWriter& w, const http::Request&) {
  static const auto bytes = std::make_shared<const std::string>(200000, 'b');
  w.Write(bytes);
}

void empty(http::ResponseWriter& w, const http::Request&) { w.WriteHeader(204); }

http::Router& router() {
  static http::Router* r = [] {
    auto* router = new http::Router;
    PORCH_FUZZ_CHECK(!router->Handle("/static/", controllers::StaticHandler("/static/")), "");
    PORCH_FUZZ_CHECK(!router->Handle("/", echo), "");
    PORCH_FUZZ_CHECK(!router->Handle("/big", big), "");
    PORCH_FUZZ_CHECK(!router->Handle("/empty", empty), "");
    return router;
  }();
  return *r;
}

void checkRequest(const http::Request& r, std::string_view input) {
  PORCH_FUZZ_CHECK(isToken(r.method), input);
  PORCH_FUZZ_CHECK(r.version == 10 || r.version == 11, input);
  PORCH_FUZZ_CHECK(!r.target.empty(), input);
  if (r.target != "*" && r.method != "CONNECT") {
    auto decoded = http::PathUnescape(r.rawPath);
    PORCH_FUZZ_CHECK(decoded && *decoded == r.path, input);
    PORCH_FUZZ_CHECK(r.hasQuery || r.rawQuery.empty(), input);
  }
  for (const auto& [name, value] : r.headers.Entries()) {
    PORCH_FUZZ_CHECK(isToken(name), input);
    PORCH_FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, input);
  }
}

std::string_view headerValue(std::string_view head, std::string_view name, int& count) {
  std::string_view found;
  count = 0;
  size_t pos = head.find("\r\n") + 2;  // past the status line
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    std::string_view line = head.substr(pos, end - pos);
    size_t colon = line.find(':');
    std::string_view n = line.substr(0, colon);
    if (porch::text::EqualFoldASCII(n, name)) {
      ++count;
      found = line.substr(colon + 1);
      while (!found.empty() && found.front() == ' ') found.remove_prefix(1);
    }
    pos = end + 2;
  }
  return found;
}

void checkAnswers(std::string_view out, const Seen& seen, std::string_view input) {
  size_t pos = 0;
  size_t handled = 0;
  while (pos < out.size()) {
    std::string_view rest = out.substr(pos);
    PORCH_FUZZ_CHECK(rest.starts_with("HTTP/1.1 ") && rest.size() >= 13, rest);
    int status = 0;
    for (size_t i = 9; i < 12; ++i) {
      PORCH_FUZZ_CHECK(porch::text::IsASCIIDigit(rest[i]), rest);
      status = status * 10 + (rest[i] - '0');
    }
    size_t headEnd = rest.find("\r\n\r\n");
    PORCH_FUZZ_CHECK(headEnd != std::string_view::npos, rest);
    std::string_view head = rest.substr(0, headEnd + 2);
    // Header lines end with CR LF; a CR or LF inside one would start a line of its own.
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == '\r') PORCH_FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n', head);
      if (head[i] == '\n') PORCH_FUZZ_CHECK(i > 0 && head[i - 1] == '\r', head);
    }
    for (size_t line = head.find("\r\n") + 2; line < head.size();) {
      size_t end = head.find("\r\n", line);
      std::string_view l = head.substr(line, end - line);
      size_t colon = l.find(": ");
      PORCH_FUZZ_CHECK(colon != std::string_view::npos && isToken(l.substr(0, colon)), head);
      line = end + 2;
    }

    int lengths = 0, seqs = 0, connections = 0;
    std::string_view length = headerValue(head, "Content-Length", lengths);
    std::string_view seq = headerValue(head, "X-Fuzz-Seq", seqs);
    std::string_view connection = headerValue(head, "Connection", connections);
    PORCH_FUZZ_CHECK(lengths <= 1 && seqs <= 1 && connections <= 1, head);
    bool head_request = false;
    if (seqs == 1) {
      size_t n = std::stoul(std::string(seq));
      PORCH_FUZZ_CHECK(n == handled && n < seen.methods.size(), head);
      head_request = seen.methods[n] == "HEAD";
      ++handled;
    }
    std::uint64_t bodyLength = 0;
    const bool bodyless = head_request || status / 100 == 1 || status == 204 || status == 304;
    if (!bodyless) {
      PORCH_FUZZ_CHECK(lengths == 1 && !length.empty(), head);
      for (char c : length) {
        PORCH_FUZZ_CHECK(porch::text::IsASCIIDigit(c), head);
        bodyLength = bodyLength * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
    pos += headEnd + 4;
    PORCH_FUZZ_CHECK(bodyLength <= out.size() - pos, head);
    std::string_view body = out.substr(pos, bodyLength);
    PORCH_FUZZ_CHECK(body.find(TestSite().secret) == std::string_view::npos, head);
    pos += bodyLength;
    if (connections == 1 && connection == "close") PORCH_FUZZ_CHECK(pos == out.size(), input);
  }
  PORCH_FUZZ_CHECK(handled == seen.methods.size(),
                   std::to_string(handled) + " answers to " + std::to_string(seen.methods.size()) +
                       " handled requests; sent: " + std::string(input) +
                       "; answered: " + std::string(out));
}

}  // namespace

int HTTP(const std::uint8_t* data, std::size_t size) {
  TestSite();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Seen seen;
  // ServeBytes takes an interrupted recv or send for the end of the connection, and libFuzzer's
  // timeout alarm would interrupt them: the alarm is held off these threads (and the threads
  // ServeBytes starts) and taken by the fuzzer's own memory-watch thread meanwhile.
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  const std::string out =
      http::ServeBytes(input, [&seen, &input](http::ResponseWriter& w, const http::Request& r) {
        checkRequest(r, input);
        w.Header().Set("X-Fuzz-Seq", std::to_string(seen.methods.size()));
        seen.methods.push_back(r.method);
        router().ServeHTTP(w, r);
      });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  checkAnswers(out, seen, input);
  return 0;
}

}  // namespace porch::fuzz

PORCH_FUZZ_ENTRY(HTTP)
