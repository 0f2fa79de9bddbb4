#include "mvc/controllers/middlewares.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "log/log.h"
#include "testing/journal.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "text/utf8.h"

namespace controllers {
namespace {

using namespace std::chrono_literals;
using porch::http::Request;
using porch::http::ResponseWriter;
using test_support::CaptureLog;

TEST(FormatDurationTest, CompactUnitForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {850ns, "850ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1001ns, "1.001\u00b5s"},
      {999999ns, "999.999\u00b5s"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {250ms, "250ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {59s, "59s"},
      {60s, "1m0s"},
      {61s, "1m1s"},
      {1min + 500ms, "1m0.5s"},
      {1h, "1h0m0s"},
      {1h + 1s, "1h0m1s"},
      {2h + 3min + 4s + 5ns, "2h3m4.000000005s"},
      {100h, "100h0m0s"},
      {-1500ns, "-1.5\u00b5s"},
      {-61s, "-1m1s"},
      {std::chrono::nanoseconds::max(), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count() << "ns";
}

TEST(FormatDurationTest, MicroSignIsU00B5) {
  // C2 B5 (MICRO SIGN), not CE BC (GREEK SMALL LETTER MU).
  EXPECT_EQ(formatDuration(2us), std::string("2\xC2\xB5s"));
}

// A request as the server hands it on: method and target as sent, path decoded.
std::string repeat(std::string_view s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

Request makeRequest(std::string method, std::string rawPath, std::string path,
                    std::string query = "") {
  Request r;
  r.method = std::move(method);
  r.rawPath = std::move(rawPath);
  r.path = std::move(path);
  r.hasQuery = !query.empty();
  r.rawQuery = std::move(query);
  r.target = r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "");
  return r;
}

TEST(LoggingMiddlewareTest, OneLinePerRequest) {
  struct Case {
    Request req;
    std::string wantMessage;  // the line without time stamp and duration
  } cases[] = {
      {makeRequest("GET", "/posts/1", "/posts/1", "x=1"), "GET /posts/1"},
      {makeRequest("GET", "/caf%C3%A9", "/caf\xC3\xA9"), "GET /caf\xC3\xA9"},
      {makeRequest("COUNT", "/", "/"), "COUNT /"},
      {makeRequest("LOVE", "/x", "/x"), "LOVE /x"},
      {makeRequest("LIMINAL", "/", "/"), "LIMINAL /"},
      {makeRequest("count", "/", "/"), "count /"},
      // Control bytes cannot start a forged line or hide the rest of this one.
      {makeRequest("GET", "/a%0A2025/01/01%2000:00:00%20GET%20/b",
                   "/a\n2025/01/01 00:00:00 GET /b"),
       "GET /a%0A2025/01/01 00:00:00 GET /b"},
      {makeRequest("GET", "/%0D%09%00%1F%7F", std::string("/\r\t\0\x1f\x7f", 6)),
       "GET /%0D%09%00%1F%7F"},
      {makeRequest("GE\x01T", "/", "/"), "GE%01T /"},
      // "%" is written as %25, so every escape in the log is one the log made.
      {makeRequest("GET", "/100%25~", "/100%~"), "GET /100%25~"},
      {makeRequest("GET", "/%2541", "/%41"), "GET /%2541"},
      // Valid UTF-8 stays; invalid bytes and C1 controls (U+0085 is C2 85) are escaped byte by
      // byte, so journalctl shows the line as text, not as "[blob data]".
      {makeRequest("GET", "/", "/\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"),
       "GET /\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {makeRequest("GET", "/",
                   "/a\xFF"
                   "b\xC3"),
       "GET /a%FFb%C3"},
      {makeRequest("GET", "/", "/\xC2\x85x\xC2\x9F\xC2\xA0"), "GET /%C2%85x%C2%9F\xC2\xA0"},
      {makeRequest("GET", "/", "/\xED\xA0\x80\xC0\xAF"), "GET /%ED%A0%80%C0%AF"},
      // Line and paragraph separators and the bidirectional controls: a line that breaks or
      // reads backwards in a viewer shows as escapes; their neighbours stay.
      {makeRequest("GET", "/",
                   "/a\xE2\x80\xA8"
                   "b\xE2\x80\xA9"),
       "GET /a%E2%80%A8b%E2%80%A9"},
      {makeRequest("GET", "/", "/\xE2\x80\x8E\xE2\x80\x8F"), "GET /%E2%80%8E%E2%80%8F"},
      {makeRequest("GET", "/", "/\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"),
       "GET /%E2%80%AA%E2%80%AB%E2%80%AC%E2%80%AD%E2%80%AE"},
      {makeRequest("GET", "/", "/\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"),
       "GET /%E2%81%A6%E2%81%A7%E2%81%A8%E2%81%A9"},
      {makeRequest("RE\xE2\x80\xAEVERSE", "/", "/"), "RE%E2%80%AEVERSE /"},
      // Their neighbours in the same blocks stay as they are.
      {makeRequest("GET", "/", "/\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"),
       "GET /\xE2\x80\x8D\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto h = loggingMiddleware([&](ResponseWriter&, const Request& r) {
      ++calls;
      EXPECT_EQ(&r, &c.req);  // the request is handed on unchanged
    });
    ResponseWriter w;
    std::string out = CaptureLog([&] { h(w, c.req); });
    EXPECT_EQ(calls, 1);
    std::smatch m;
    static const std::regex line(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ([^\n]*) "
        "([0-9.]+(?:ns|\u00b5s|ms|s)|[0-9hm.]+s)\n");
    ASSERT_TRUE(std::regex_match(out, m, line)) << out;
    EXPECT_EQ(m[1].str(), c.wantMessage);
  }
}

// A long path is cut so that it takes at most 8 KiB as logged, escapes and the mark included:
// between characters, never inside an escape, with the number of bytes left out. One request
// is one record well under journald's line limit, whatever the request.
TEST(LoggingMiddlewareTest, LongPathsAreCut) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/" + std::string(8191, 'a'), "/" + std::string(8191, 'a')},
      {"/" + std::string(8192, 'a'), "/" + std::string(8172, 'a') + "...(20 bytes cut)"},
      // The euro sign (3 bytes) that would pass the room left for the mark is left out whole.
      {"/" + std::string(8171, 'a') + "\xE2\x82\xAC" + std::string(30, 'b'),
       "/" + std::string(8171, 'a') + "...(33 bytes cut)"},
      // So is an escape: three bytes as logged for each line feed.
      {"/" + std::string(8170, 'a') + std::string(10, '\n'),
       "/" + std::string(8170, 'a') + "...(10 bytes cut)"},
      // Escapes count as logged, three bytes each: a third as many bytes of the path are kept.
      {std::string(40000, '\n'), repeat("%0A", 2724) + "...(37276 bytes cut)"},
      {std::string(30000, '\xFF'), repeat("%FF", 2724) + "...(27276 bytes cut)"},
      {repeat("\xC2\x85", 10000), repeat("%C2%85", 1362) + "...(17276 bytes cut)"},
      // Escapes that fit are all kept.
      {"/" + std::string(8000, 'a') + std::string(63, '%'),
       "/" + std::string(8000, 'a') + repeat("%25", 63)},
  };
  for (const auto& c : cases) {
    auto h = loggingMiddleware([](ResponseWriter&, const Request&) {});
    ResponseWriter w;
    std::string out = CaptureLog([&] { h(w, makeRequest("GET", "/", c.path)); });
    ASSERT_LT(out.size(), 48u * 1024);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    size_t start = out.find(" GET ") + 5;
    std::string logged = out.substr(start, out.rfind(' ') - start);
    EXPECT_LE(logged.size(), 8u * 1024);
    EXPECT_EQ(logged, c.want) << c.path.size() << " bytes, logged as " << logged.size();
  }
}

// However long and however escaped the method and the path, the two take at most 16 KiB of the
// line together.
TEST(LoggingMiddlewareTest, MethodAndPathTogetherStayWithin16KiB) {
  struct Case {
    std::string method;
    std::string path;
  } cases[] = {
      {std::string(20000, '\x01'), "/" + std::string(20000, '\xFF')},
      {std::string(9000, 'M'), "/" + repeat("\xC2\x9B", 9000)},
      {repeat("%", 50000), repeat("\xE2\x82\xAC", 5000)},
  };
  for (const auto& c : cases) {
    auto h = loggingMiddleware([](ResponseWriter&, const Request&) {});
    ResponseWriter w;
    std::string out = CaptureLog([&] { h(w, makeRequest(c.method, "/", c.path)); });
    ASSERT_TRUE(out.ends_with('\n'));
    // The date and time, then "METHOD PATH", then the duration.
    std::string logged = out.substr(20, out.rfind(' ') - 20);
    EXPECT_LE(logged.size(), 16u * 1024 + 1) << logged.substr(0, 40);
    EXPECT_NE(logged.find(" bytes cut) "), std::string::npos);  // after the method
    EXPECT_TRUE(logged.ends_with(" bytes cut)")) << logged.substr(logged.size() - 40);
  }
}

// The request lines of hostile paths, read back the way an operator reads them: through a real
// journal (written by the journal's own writer, shown by journalctl) where one is available, and
// always as bytes: one line each, valid UTF-8, no control character, well under journald's line
// limit, so journald neither splits a request into several records nor shows "[blob data]".
TEST(LoggingMiddlewareTest, HostileLinesReadBackAsOneRecordOfText) {
  const std::vector<std::string> paths = {
      "/plain",
      "/a\nb\r\x1b[31m",
      "/\xC2\x85next-line\xC2\x9B",
      "/\xFF\xFE\xC0\xAF\xED\xA0\x80",
      "/100%25%0A",
      "/" + std::string(60 * 1024, 'x'),
      "/" + std::string(20 * 1024, '\x85'),
  };
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    auto h = loggingMiddleware([](ResponseWriter&, const Request&) {});
    ResponseWriter w;
    std::string out = CaptureLog([&] { h(w, makeRequest("GET", "/", p)); });
    ASSERT_TRUE(out.ends_with('\n'));
    out.pop_back();
    EXPECT_EQ(out.find('\n'), std::string::npos);
    EXPECT_LT(out.size(), 48u * 1024);
    EXPECT_TRUE(porch::text::IsValidUTF8(out)) << out.substr(0, 80);
    for (std::string_view rest = out; !rest.empty();) {
      auto d = porch::text::DecodeUTF8(rest);
      EXPECT_FALSE(d.cp < 0x20 || (d.cp >= 0x7F && d.cp <= 0x9F)) << "control " << d.cp;
      rest.remove_prefix(d.size);
    }
    lines.push_back(out);
  }

  if (test_support::journalRemote().empty() || ::access("/usr/bin/journalctl", X_OK) != 0)
    GTEST_SKIP() << "no systemd-journal-remote or journalctl: checked as bytes only";
  test_support::TempDir dir;
  std::vector<test_support::JournalEntry> entries;
  for (const auto& line : lines) entries.push_back({0, {"MESSAGE=" + line}});
  ASSERT_TRUE(test_support::writeJournal(dir.path(), entries));
  std::string cmd = "/usr/bin/journalctl --file=" + dir.path() + "/remote.journal -o short 2>&1";
  FILE* shown = ::popen(cmd.c_str(), "r");
  ASSERT_NE(shown, nullptr);
  std::string text;
  char buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, shown)) > 0;) text.append(buf, n);
  ASSERT_EQ(::pclose(shown), 0) << text;
  EXPECT_EQ(text.find("blob data"), std::string::npos) << text.substr(0, 2000);
  for (const auto& line : lines)
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line.substr(0, 80);
  EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), lines.size())
      << text.substr(0, 2000);
}

TEST(LoggingMiddlewareTest, ResponseIsLeftToTheHandler) {
  auto h = loggingMiddleware([](ResponseWriter& w, const Request&) {
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(418);
    w.Write("body");
  });
  ResponseWriter w;
  Request r = makeRequest("GET", "/", "/");
  CaptureLog([&] { h(w, r); });
  EXPECT_EQ(w.Status(), 418);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.BodySize(), 4u);
}

TEST(LoggingMiddlewareTest, NoLineWhenHandlerIsAborted) {
  auto h = loggingMiddleware([](ResponseWriter&, const Request&) { throw 1; });
  ResponseWriter w;
  Request r = makeRequest("GET", "/", "/");
  std::string out = CaptureLog([&] { EXPECT_THROW(h(w, r), int); });
  EXPECT_EQ(out, "");
}

// A middleware that records its name before and after the wrapped handler.
Middleware tracing(std::vector<std::string>& trace, std::string name) {
  return [&trace, name](porch::http::Handler next) -> porch::http::Handler {
    return [&trace, name, next](ResponseWriter& w, const Request& r) {
      trace.push_back(name + ">");
      next(w, r);
      trace.push_back("<" + name);
    };
  };
}

TEST(MiddlewaresChainTest, OrderAndEmptyChain) {
  std::vector<std::string> trace;
  auto fn = [&](ResponseWriter&, const Request&) { trace.push_back("h"); };
  porch::http::Handler final = fn;
  Request r = makeRequest("GET", "/", "/");
  ResponseWriter w;

  // No middlewares: the final handler itself comes back.
  auto same = createMiddlewaresChain({})(final);
  ASSERT_NE(same.target<decltype(fn)>(), nullptr);
  same(w, r);
  EXPECT_EQ(trace, std::vector<std::string>{"h"});

  trace.clear();
  createMiddlewaresChain({tracing(trace, "a"), tracing(trace, "b")})(final)(w, r);
  EXPECT_EQ(trace, (std::vector<std::string>{"a>", "b>", "h", "<b", "<a"}));
}

TEST(MiddlewaresChainTest, IsTheLoggingMiddleware) {
  int calls = 0;
  auto h = MiddlewaresChain([&](ResponseWriter&, const Request&) { ++calls; });
  Request r = makeRequest("LOVE", "/x", "/x");
  ResponseWriter w;
  std::string out = CaptureLog([&] { h(w, r); });
  EXPECT_EQ(calls, 1);
  EXPECT_NE(out.find(" LOVE /x "), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
}  // namespace controllers
