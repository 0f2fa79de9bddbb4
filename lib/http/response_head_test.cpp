/*
 * Pins the exact bytes of answer heads and the two facts returned with them, calling the functions
 * directly with no connection or clock. The main test walks a table: each row becomes one
 * AppendResponseHead call, and the appended text and both facts are compared with the row's
 * expectations. Two smaller tests cover the server's own error answer and the matching of items in
 * comma-separated header values. Field order counts as part of the result, since whole strings are
 * compared.
 */
#include "http/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace porch::http {
namespace {

// A fixed date handed in as input, so expected heads can spell it out and never depend on when the
// test runs.
constexpr std::string_view kDate = "Mon, 04 Jan 2027 12:00:00 GMT";

// Takes the list by value so the loop may move each value out of its own copy. Entries are added
// in list order, which the expected heads rely on.
Headers fields(std::vector<std::pair<std::string, std::string>> entries) {
  Headers h;
  for (auto& [name, value] : entries) h.Add(name, std::move(value));
  return h;
}

// Content-Length has the subtlest rules here. For a 200 to GET the body's size wins: 99 declared
// with 3 bytes gives 3, and an empty body still gives 0. For HEAD a declared 1234 stays although
// bodySize is 0; with none declared, 7 bytes give 7, but 0 bytes give no field at all.
TEST(AppendResponseHeadTest, FieldsFollowStatusMethodAndFraming) {
  // Fields in the order a case reads, not the order that packs them best.
  struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding)
    const char* name;
    int status;
    Headers headers;
    // Set apart from any Content-Length in `headers`, so a row can make the two disagree.
    std::uint64_t bodySize;
    // Inputs, unlike the similar pair at the end: a handler's "Connection: close" turns keepAlive
    // true into keepsAlive false.
    bool headOnly, keepAlive;
    // Changes only the Connection field: the row with 10 still expects "HTTP/1.1" in its status
    // line.
    unsigned version;
    std::string extra;
    std::string head;
    bool keepsAlive, bodyAllowed;
  } cases[] = {
      {"plain 200", 200, fields({{"Content-Type", "text/html"}}), 5, false, true, 11, "",
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nDate: Mon, 04 Jan 2027 12:00:00 "
       "GMT\r\nContent-Length: 5\r\n\r\n",
       true, true},
      {"the handler's length and coding give way to the body's", 200,
       fields({{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}}), 3, false, true, 11, "",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: 3\r\n\r\n", true,
       true},
      {"HEAD keeps a declared length", 200, fields({{"Content-Length", "1234"}}), 0, true, true, 11,
       "", "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: 1234\r\n\r\n",
       true, false},
      {"HEAD states the length of the body it leaves out",
       200,
       {},
       7,
       true,
       true,
       11,
       "",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: 7\r\n\r\n",
       true,
       false},
      {"HEAD of an empty body has no length",
       200,
       {},
       0,
       true,
       true,
       11,
       "",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\n\r\n",
       true,
       false},
      {"304 has no body and keeps a declared length", 304, fields({{"Content-Length", "10"}}), 0,
       false, true, 11, "",
       "HTTP/1.1 304 Not Modified\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: "
       "10\r\n\r\n",
       true, false},
      {"204 has neither",
       204,
       {},
       0,
       false,
       true,
       11,
       "",
       "HTTP/1.1 204 No Content\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\n\r\n",
       true,
       false},
      {"a handler's Date is kept", 200, fields({{"date", "then"}}), 0, false, true, 11, "",
       "HTTP/1.1 200 OK\r\ndate: then\r\nContent-Length: 0\r\n\r\n", true, true},
      {"Connection: close from the handler ends the connection", 200,
       fields({{"Connection", "keep-alive, Close"}}), 0, false, true, 11, "",
       "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\nDate: Mon, 04 Jan 2027 12:00:00 "
       "GMT\r\nContent-Length: 0\r\n\r\n",
       false, true},
      {"a request that cannot keep the connection says so",
       200,
       {},
       0,
       false,
       false,
       11,
       "",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: "
       "0\r\nConnection: close\r\n\r\n",
       false,
       true},
      {"HTTP/1.0 kept alive is told so",
       200,
       {},
       0,
       false,
       true,
       10,
       "",
       "HTTP/1.1 200 OK\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: "
       "0\r\nConnection: keep-alive\r\n\r\n",
       true,
       true},
      {"names that are not tokens are dropped, CR and LF in values blanked", 200,
       fields({{"Bad Name", "x"}, {"", "y"}, {"X-Ok", "a\r\nSet-Cookie: b"}}), 0, false, true, 11,
       "",
       "HTTP/1.1 200 OK\r\nX-Ok: a  Set-Cookie: b\r\nDate: Mon, 04 Jan 2027 12:00:00 "
       "GMT\r\nContent-Length: 0\r\n\r\n",
       true, true},
      {"a status out of range is a 500",
       42,
       {},
       0,
       false,
       true,
       11,
       "",
       "HTTP/1.1 500 Internal Server Error\r\nDate: Mon, 04 Jan 2027 12:00:00 "
       "GMT\r\nContent-Length: 0\r\n\r\n",
       true,
       true},
      {"an unknown status is named by its code",
       599,
       {},
       0,
       false,
       true,
       11,
       "",
       "HTTP/1.1 599 status code 599\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: "
       "0\r\n\r\n",
       true,
       true},
      {"extra fields follow the handler's", 308, fields({{"Location", "https://a/"}}), 0, false,
       true, 11, "Strict-Transport-Security: max-age=60\r\n",
       "HTTP/1.1 308 Permanent Redirect\r\nLocation: https://a/\r\nStrict-Transport-Security: "
       "max-age=60\r\nDate: Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: 0\r\n\r\n",
       true, true},
  };
  for (const Case& c : cases) {
    // Text already in the buffer must survive, because a connection gathers the heads of several
    // waiting answers in one string.
    std::string out = "before|";
    ResponseHeadFacts facts = AppendResponseHead(out, {.status = c.status,
                                                       .headers = &c.headers,
                                                       .bodySize = c.bodySize,
                                                       .headOnly = c.headOnly,
                                                       .keepAlive = c.keepAlive,
                                                       .version = c.version,
                                                       .date = kDate,
                                                       .extraFields = c.extra});
    // The row's name is printed on failure, as all rows share these assertions.
    EXPECT_EQ(out, "before|" + c.head) << c.name;
    EXPECT_EQ(facts.keepAlive, c.keepsAlive) << c.name;
    EXPECT_EQ(facts.bodyAllowed, c.bodyAllowed) << c.name;
  }
}

TEST(AppendErrorResponseTest, ShortTextAnswerThatCloses) {
  std::string out;
  AppendErrorResponse(out, 405, "Allow: GET, HEAD\r\n", kDate);
  // The length 22 counts the body "405 Method Not Allowed" (3+1+6+1+3+1+7). Extra fields come
  // after Content-Length here, whereas in a handler's answer they come before Date.
  EXPECT_EQ(out,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nDate: "
            "Mon, 04 Jan 2027 12:00:00 GMT\r\nContent-Length: 22\r\nAllow: GET, "
            "HEAD\r\nConnection: close\r\n\r\n405 Method Not Allowed");
}

TEST(HeaderListHasTest, ItemsWithoutCaseOrBlanks) {
  EXPECT_TRUE(HeaderListHas("close", "close"));
  // Blanks and tabs around an item are ignored, on both sides.
  EXPECT_TRUE(HeaderListHas("keep-alive,\t CLOSE ", "close"));
  // Items are compared whole; a plain substring search would wrongly find "close" in both of
  // these.
  EXPECT_FALSE(HeaderListHas("closed, x-close", "close"));
  EXPECT_FALSE(HeaderListHas("", "close"));
}

}  // namespace
}  // namespace porch::http
