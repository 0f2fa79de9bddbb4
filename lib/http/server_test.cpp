// End-to-end tests of the HTTP server over raw loopback sockets.

#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace porch::http {
namespace {

// Guards the tests against a server that never answers; not a measure of speed.
constexpr int kPollMillis = 10000;

struct Response {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return std::nullopt;
  }
};

// A raw HTTP client: sends bytes as given and reads answers one at a time.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; `head` says it carries no body whatever its Content-Length.
  std::optional<Response> Read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    std::string header = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = header.find("\r\n");
    r.statusLine = header.substr(0, lineEnd);
    if (r.statusLine.size() < 12) return std::nullopt;
    r.status = std::atoi(r.statusLine.c_str() + 9);
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = header.find("\r\n", start);
      std::string line =
          header.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) return std::nullopt;
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    bool noBody = head || r.status / 100 == 1 || r.status == 204 || r.status == 304;
    if (!noBody) {
      auto cl = r.Header("Content-Length");
      if (!cl) return std::nullopt;  // every answer of this server states its length
      size_t len = std::stoul(*cl);
      while (buf_.size() < len)
        if (!fill()) return std::nullopt;
      r.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    return r;
  }

  // True when the server closes the connection with nothing (more) sent.
  bool ClosedWithNothingMore() {
    if (!buf_.empty()) return false;
    char c;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) != 1) return false;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMillis) != 1) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string tempFileWith(const std::string& content) {
  char path[] = "/tmp/porch_server_test_XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  return path;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

std::string queryValue(const Request& r, const std::string& key) {
  std::string q = "&" + r.rawQuery + "&";
  size_t at = q.find("&" + key + "=");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 2;
  return q.substr(start, q.find('&', start) - start);
}

// A server on a loopback port with a handler that shows what it was given, serves shared and
// file bodies, and fails on request.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bigFile_ = randomBytes(5 << 20, 7);
    filePath_ = tempFileWith(bigFile_);
    StartServer(2);
  }
  void TearDown() override {
    server_.reset();
    ::unlink(filePath_.c_str());
  }

  void StartServer(unsigned threads) {
    server_.reset();
    server_ =
        std::make_unique<Server>([this](ResponseWriter& w, const Request& r) { handle(w, r); },
                                 ServerOptions{.threads = threads});
    auto err = server_->Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err->message;
    auto started = server_->Start();
    ASSERT_FALSE(started) << started->message;
  }

  std::uint16_t port() const { return server_->Port(); }

  int handled() {
    std::lock_guard lock(mu_);
    return handled_;
  }

  void handle(ResponseWriter& w, const Request& r) {
    {
      std::lock_guard lock(mu_);
      ++handled_;
    }
    if (r.path == "/throw") throw std::runtime_error("boom in handler");
    if (r.path == "/file") {
      int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
      auto file = std::make_shared<const File>(fd);
      std::string off = queryValue(r, "off"), len = queryValue(r, "len");
      std::uint64_t o = off.empty() ? 0 : std::stoull(off);
      std::uint64_t l = len.empty() ? bigFile_.size() - o : std::stoull(len);
      w.Header().Set("Content-Type", "application/octet-stream");
      w.WriteFile(file, o, l);
      return;
    }
    if (r.path == "/pfile") {
      // As the file server makes them: a file the server may put aside while it waits.
      int fd = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      ::fstat(fd, &st);
      auto file =
          std::make_shared<const File>(fd, filePath_,
                                       File::Identity{static_cast<std::uint64_t>(st.st_dev),
                                                      static_cast<std::uint64_t>(st.st_ino),
                                                      static_cast<std::uint64_t>(st.st_size)});
      w.WriteFile(file, 0, bigFile_.size());
      return;
    }
    if (r.path == "/defer") {
      w.Header().Set("X-Deferred", "yes");
      std::lock_guard lock(mu_);
      deferred_.emplace_back(&w, w.Defer());
      return;
    }
    if (r.path == "/shared") {
      static const auto a = std::make_shared<const std::string>("shared-part-one|");
      static const auto b = std::make_shared<const std::string>(std::string(100000, 'x'));
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      w.Write(a);
      w.Write(b);
      w.Write("|copied");
      return;
    }
    if (r.path.starts_with("/status/")) {
      w.WriteHeader(std::stoi(r.path.substr(8)));
      w.Write("this body must not be sent");
      return;
    }
    if (r.path == "/inject") {
      w.Header().Set("X-Note", "a\r\nX-Injected: yes");
      w.Write("ok");
      return;
    }
    if (r.path == "/log") {
      porch::log::Print("logged " + r.rawQuery);
      w.Write("logged");
      return;
    }
    if (r.path == "/close") {
      w.Header().Set("Connection", "close");
      w.Write("bye");
      return;
    }
    std::string desc = "method=" + r.method + "\ntarget=" + r.target + "\nrawPath=" + r.rawPath +
                       "\npath=" + r.path + "\nrawQuery=" + r.rawQuery +
                       "\nhasQuery=" + (r.hasQuery ? "1" : "0") +
                       "\nversion=" + std::to_string(r.version) +
                       "\nx-test=" + std::string(r.headers.Get("X-Test").value_or("")) + "\n";
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    w.Write(desc);
  }

  // Descriptors of this process that name the test's big file.
  int openFileCopies() const {
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      while (dirent* e = ::readdir(dir)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t len = ::readlink(link.c_str(), target, sizeof target);
        if (len > 0 && std::string_view(target, static_cast<size_t>(len)) == filePath_) ++n;
      }
      ::closedir(dir);
    }
    return n;
  }

  // The deferred answers handed out so far (their writers and completions).
  std::vector<std::pair<ResponseWriter*, std::shared_ptr<Completion>>> deferred() {
    std::lock_guard lock(mu_);
    return deferred_;
  }

  std::unique_ptr<Server> server_;
  std::string bigFile_, filePath_;
  std::mutex mu_;
  int handled_ = 0;
  std::vector<std::pair<ResponseWriter*, std::shared_ptr<Completion>>> deferred_;
};

// Polls `done` until it holds or the deadline passes; returns whether it held.
template <typename F>
bool waitFor(F done, int millis = kPollMillis) {
  for (int waited = 0; waited < millis; waited += 5) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

TEST_F(ServerTest, RequestFieldsReachTheHandler) {
  struct Case {
    std::string target;
    std::string rawPath, path, rawQuery;
    bool hasQuery;
  };
  const Case cases[] = {
      {"/plain", "/plain", "/plain", "", false},
      {"/a%20b/c%2Fd?x=1&y=%zz", "/a%20b/c%2Fd", "/a b/c/d", "x=1&y=%zz", true},
      {"/empty?", "/empty", "/empty", "", true},
      {"/%E2%82%AC", "/%E2%82%AC", "/\xE2\x82\xAC", "", false},
      {"http://example.com/abs/p?q=1", "/abs/p", "/abs/p", "q=1", true},
      {"http://example.com", "", "", "", false},
      {"//double//slash", "//double//slash", "//double//slash", "", false},
  };
  Client c(port());
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    ASSERT_TRUE(c.Send(get(k.target, "X-Test: value with  spaces\r\n")));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.target;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "method=GET\ntarget=" + k.target + "\nrawPath=" + k.rawPath +
                           "\npath=" + k.path + "\nrawQuery=" + k.rawQuery + "\nhasQuery=" +
                           (k.hasQuery ? "1" : "0") + "\nversion=11\nx-test=value with  spaces\n")
        << k.target;
  }
}

TEST_F(ServerTest, AnyMethodTokenIsHandedOnAsSent) {
  Client c(port());
  for (std::string method : {"COUNT", "LOVE", "LIMINAL", "count", "M-SEARCH", "GET", "DELETE"}) {
    ASSERT_TRUE(c.Send(method + " /m HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << method;
    EXPECT_EQ(r->body.substr(0, r->body.find('\n')), "method=" + method);
  }
}

TEST_F(ServerTest, KeepAliveFollowsVersionAndConnectionHeader) {
  struct Case {
    std::string request;
    bool staysOpen;
    std::optional<std::string> connection;  // the answer's Connection header
  };
  const Case cases[] = {
      {"GET /k HTTP/1.1\r\nHost: t\r\n\r\n", true, std::nullopt},
      {"GET /k HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, "close"},
      {"GET /k HTTP/1.0\r\n\r\n", false, "close"},
      {"GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, "keep-alive"},
      {"GET /close HTTP/1.1\r\nHost: t\r\n\r\n", false, "close"},  // the handler's choice
  };
  for (const auto& k : cases) {
    Client c(port());
    ASSERT_TRUE(c.Send(k.request));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.request;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->Header("Connection"), k.connection) << k.request;
    if (k.staysOpen) {
      ASSERT_TRUE(c.Send(k.request));
      auto again = c.Read();
      ASSERT_TRUE(again) << k.request;
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(c.ClosedWithNothingMore()) << k.request;
    }
  }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Client c(port());
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += get("/p" + std::to_string(i));
  batch += "HEAD /shared HTTP/1.1\r\nHost: t\r\n\r\n";
  batch += get("/shared");
  batch += get("/file?off=10&len=1000");
  batch += get("/last");
  ASSERT_TRUE(c.Send(batch));
  for (int i = 0; i < 50; ++i) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_NE(r->body.find("path=/p" + std::to_string(i) + "\n"), std::string::npos) << r->body;
  }
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(16 + 100000 + 7));
  auto shared = c.Read();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->body.size(), 16u + 100000 + 7);
  auto file = c.Read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, bigFile_.substr(10, 1000));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_NE(last->body.find("path=/last\n"), std::string::npos);
}

TEST_F(ServerTest, StarTarget) {
  int before = handled();
  Client c(port());
  ASSERT_TRUE(c.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Length"), "0");
  EXPECT_TRUE(r->body.empty());
  EXPECT_TRUE(r->Header("Date"));
  EXPECT_EQ(handled(), before);  // answered by the server itself

  ASSERT_TRUE(c.Send("GET * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto g = c.Read();
  ASSERT_TRUE(g);
  EXPECT_EQ(handled(), before + 1);
  EXPECT_NE(g->body.find("target=*\n"), std::string::npos);
}

TEST_F(ServerTest, DateAndContentLengthOnEveryAnswerAndHeadWithoutBody) {
  Client c(port());
  ASSERT_TRUE(c.Send(get("/d")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Header("Content-Length"), std::to_string(r->body.size()));
  auto date = r->Header("Date");
  ASSERT_TRUE(date);
  std::tm tm{};
  const char* end = strptime(date->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  ASSERT_NE(end, nullptr) << *date;
  EXPECT_EQ(*end, '\0') << *date;
  std::time_t stamp = timegm(&tm);
  EXPECT_LE(std::llabs(static_cast<long long>(stamp - std::time(nullptr))), 5);

  // A HEAD answer carries the headers of the GET answer and no body: the next answer on the
  // connection starts right after its header.
  ASSERT_TRUE(c.Send("HEAD /d HTTP/1.1\r\nHost: t\r\n\r\n" + get("/after")));
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(r->body.size() - 3 + 4));  // HEAD vs GET
  EXPECT_EQ(h->Header("Content-Type"), "text/plain; charset=utf-8");
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("path=/after\n"), std::string::npos);
}

TEST_F(ServerTest, StatusesWithoutBody) {
  for (int status : {204, 304}) {
    Client c(port());
    ASSERT_TRUE(c.Send(get("/status/" + std::to_string(status)) + get("/next")));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->Header("Content-Length") && status == 204);
    auto next = c.Read();
    ASSERT_TRUE(next) << status;
    EXPECT_NE(next->body.find("path=/next\n"), std::string::npos) << status;
  }
}

TEST_F(ServerTest, SharedAndFileBodies) {
  Client c(port());
  ASSERT_TRUE(c.Send(get("/shared")));
  auto s = c.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "shared-part-one|" + std::string(100000, 'x') + "|copied");

  struct Range {
    std::uint64_t off, len;
  };
  for (Range rg : {Range{0, bigFile_.size()}, Range{1, 1}, Range{4096, 3 << 20},
                   Range{bigFile_.size() - 10, 10}}) {
    ASSERT_TRUE(
        c.Send(get("/file?off=" + std::to_string(rg.off) + "&len=" + std::to_string(rg.len))));
    auto f = c.Read();
    ASSERT_TRUE(f) << rg.off;
    EXPECT_EQ(f->Header("Content-Length"), std::to_string(rg.len));
    EXPECT_TRUE(f->body == bigFile_.substr(rg.off, rg.len)) << rg.off << "+" << rg.len;
  }
  ASSERT_TRUE(c.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n" + get("/after")));
  auto h = c.Read(/*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->Header("Content-Length"), std::to_string(bigFile_.size()));
  auto after = c.Read();
  ASSERT_TRUE(after);
  EXPECT_NE(after->body.find("path=/after\n"), std::string::npos);
}

TEST_F(ServerTest, HeaderValuesCannotStartNewFields) {
  Client c(port());
  ASSERT_TRUE(c.Send(get("/inject")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Header("X-Injected"));
  EXPECT_EQ(r->Header("X-Note"), "a  X-Injected: yes");
}

TEST_F(ServerTest, HeaderSizeLimit) {
  // Just under the limit, in fields each under the line limit, is served.
  {
    std::string fields;
    for (int i = 0; i < 20; ++i) fields += "X-Big: " + std::string(50000, 'a') + "\r\n";
    Client c(port());
    ASSERT_TRUE(c.Send(get("/big", fields)));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // Twice the limit: 431 and close, even while the client is still sending.
  {
    Client c(port());
    std::thread sender(
        [&] { c.Send(get("/big", "X-Big: " + std::string(2 << 20, 'a') + "\r\n")); });
    auto r = c.Read();
    sender.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithNothingMore());
  }
}

TEST_F(ServerTest, HeaderFieldCountLimit) {
  auto fields = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "X-" + std::to_string(i) + ": y\r\n";
    return s;
  };
  // "Host" plus 499 more fields is served; one more, though small, is refused with 431.
  {
    Client c(port());
    ASSERT_TRUE(c.Send(get("/many", fields(499))));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  {
    Client c(port());
    ASSERT_TRUE(c.Send(get("/many", fields(500))));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->Header("Connection"), "close");
  }
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / FTP/1.1\r\n\r\n",
      "GET /a b HTTP/1.1\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /bad%zzescape HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /bad%2 HTTP/1.1\r\nHost: t\r\n\r\n",
      std::string("GET / HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n", 30),
      "GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "G\x01T / HTTP/1.1\r\n\r\n",
  };
  int before = handled();
  for (const auto& req : cases) {
    Client c(port());
    ASSERT_TRUE(c.Send(req + get("/never")));
    auto r = c.Read();
    ASSERT_TRUE(r) << req;
    EXPECT_EQ(r->status, 400) << req;
    EXPECT_EQ(r->Header("Connection"), "close") << req;
    EXPECT_EQ(r->body, "400 Bad Request");
    EXPECT_TRUE(c.ClosedWithNothingMore()) << req;
  }
  EXPECT_EQ(handled(), before);
}

TEST_F(ServerTest, RequestBodiesAreDroppedUpToABound) {
  // Small bodies, with a length or chunked, are read past and the connection goes on.
  {
    Client c(port());
    std::string body(5000, 'b');
    ASSERT_TRUE(c.Send("POST /one HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\n\r\n" + body +
                       "POST /two HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: x\r\n\r\n" +
                       get("/three")));
    for (std::string path : {"/one", "/two", "/three"}) {
      auto r = c.Read();
      ASSERT_TRUE(r) << path;
      EXPECT_NE(r->body.find("path=" + path + "\n"), std::string::npos) << r->body;
    }
  }
  // A body announced larger than the bound: answered, then the connection closes unread.
  {
    Client c(port());
    ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: 104857600\r\n\r\n" +
                       std::string(10000, 'b')));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.ClosedWithNothingMore());
  }
  // A chunked body that grows past the bound: the connection closes after the answer.
  {
    Client c(port());
    std::string chunk = "100000\r\n" + std::string(0x100000, 'c') + "\r\n";
    std::thread sender([&] {
      c.Send("POST /chunks HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk +
             chunk + chunk + "0\r\n\r\n" + get("/never"));
    });
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.ClosedWithNothingMore());
    sender.join();
  }
}

TEST_F(ServerTest, UnreadBodyBehindExpectContinueClosesAfterTheAnswer) {
  Client c(port());
  ASSERT_TRUE(
      c.Send("POST /e HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
             "Expect: 100-continue\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);  // the final answer, no "100 Continue" before it
  EXPECT_EQ(r->Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedWithNothingMore());
}

TEST_F(ServerTest, IdleAndHalfSentConnectionsDoNotStarveOthers) {
  StartServer(1);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->Send("GET /half HTTP/1.1\r\nHost: t\r\nX-A"));
    }
  }
  for (int i = 0; i < 5; ++i) {
    Client c(port());
    ASSERT_TRUE(c.Send(get("/busy")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
  // The half-sent ones are still waited for, not dropped.
  ASSERT_TRUE(idle[1]->Send(": b\r\n\r\n"));
  auto late = idle[1]->Read();
  ASSERT_TRUE(late);
  EXPECT_NE(late->body.find("path=/half\n"), std::string::npos);
}

TEST_F(ServerTest, ThrowingHandlerEndsOnlyItsConnection) {
  char path[] = "/tmp/porch_server_log_XXXXXX";
  int logFd = ::mkstemp(path);
  ASSERT_GE(logFd, 0);
  porch::log::SetFd(logFd);

  Client other(port());
  ASSERT_TRUE(other.Send(get("/before")));
  ASSERT_TRUE(other.Read());

  Client c(port());
  // The answer before the failing request still arrives; nothing after it.
  ASSERT_TRUE(c.Send(get("/ok") + get("/throw") + get("/never")));
  auto ok = c.Read();
  ASSERT_TRUE(ok);
  EXPECT_NE(ok->body.find("path=/ok\n"), std::string::npos);
  EXPECT_TRUE(c.ClosedWithNothingMore());

  // Other connections, old and new, are served as before.
  ASSERT_TRUE(other.Send(get("/still")));
  auto still = other.Read();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 200);
  Client fresh(port());
  ASSERT_TRUE(fresh.Send(get("/fresh")));
  ASSERT_TRUE(fresh.Read());

  porch::log::SetFd(-1);
  std::string logged(4096, '\0');
  ssize_t n = ::pread(logFd, logged.data(), logged.size(), 0);
  ::close(logFd);
  ::unlink(path);
  ASSERT_GT(n, 0);
  logged.resize(static_cast<size_t>(n));
  EXPECT_NE(logged.find("http: panic serving 127.0.0.1:"), std::string::npos) << logged;
  EXPECT_NE(logged.find("boom in handler"), std::string::npos) << logged;
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
}

// Workers gather their log lines and write them per round of their loop: every line arrives
// whole, each connection's lines in the order of its requests, and without anything else
// (another request, SetFd) pushing them out once the workers are idle.
TEST_F(ServerTest, LogLinesOfHandlersReachTheLogOnTheirOwn) {
  char path[] = "/tmp/porch_server_log_XXXXXX";
  int logFd = ::mkstemp(path);
  ASSERT_GE(logFd, 0);
  porch::log::SetFd(logFd);
  constexpr int kClients = 4, kRequests = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<Client>(port()));
    std::string batch;
    for (int i = 0; i < kRequests; ++i)
      batch += get("/log?c" + std::to_string(c) + "=" + std::to_string(i));
    ASSERT_TRUE(clients.back()->Send(batch));
  }
  for (auto& c : clients)
    for (int i = 0; i < kRequests; ++i) ASSERT_TRUE(c->Read()) << i;

  std::string logged;
  for (int waited = 0; waited < kPollMillis; waited += 10) {
    struct stat st {};
    ::fstat(logFd, &st);
    logged.assign(static_cast<size_t>(st.st_size), '\0');
    ssize_t n = ::pread(logFd, logged.data(), logged.size(), 0);
    logged.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (std::count(logged.begin(), logged.end(), '\n') >= kClients * kRequests) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  porch::log::SetFd(-1);
  ::close(logFd);
  ::unlink(path);

  std::vector<int> next(kClients, 0);
  std::regex re("[0-9/]{10} [0-9:]{8} logged c([0-9]+)=([0-9]+)");
  std::smatch m;
  size_t start = 0, lines = 0;
  for (size_t nl; (nl = logged.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = logged.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int c = std::stoi(m[1].str());
    EXPECT_EQ(std::stoi(m[2].str()), next[c]++) << line;
    ++lines;
  }
  EXPECT_EQ(start, logged.size()) << "a partial line: " << logged.substr(start);
  EXPECT_EQ(lines, static_cast<size_t>(kClients * kRequests)) << logged;
}

TEST_F(ServerTest, AClientThatNeverReadsStallsOnlyItself) {
  StartServer(1);  // one thread: a blocked connection would block everyone
  Client stuck(port());
  int small = 4096;
  ::setsockopt(stuck.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  std::string many;
  for (int i = 0; i < 4; ++i) many += get("/file");  // 20 MiB the client never reads
  ASSERT_TRUE(stuck.Send(many));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  for (int i = 0; i < 3; ++i) {
    Client c(port());
    ASSERT_TRUE(c.Send(get("/shared")));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body.size(), 16u + 100000 + 7);
  }
}

// A client that pipelines many file requests and never reads gets only a few of them answered
// ahead, and of those only the one being sent keeps its file open.
TEST_F(ServerTest, WaitingAnswersAreBoundedAndHoldNoFiles) {
  StartServer(1);
  auto stuck = std::make_unique<Client>(port());
  std::string many;
  for (int i = 0; i < 200; ++i) many += get("/pfile");
  ASSERT_TRUE(stuck->Send(many));
  ASSERT_TRUE(waitFor([&] { return handled() >= 16; }));
  // One round trip on the same (only) thread: the stuck connection has done all it could.
  Client other(port());
  ASSERT_TRUE(other.Send(get("/probe")));
  ASSERT_TRUE(other.Read());
  // 16 waiting, a few more that the socket buffers took in (each answer is 5 MiB), the probe.
  EXPECT_LE(handled(), 16 + 4 + 1) << "answers prepared for a client that reads none";
  EXPECT_LE(openFileCopies(), 1);

  // Read on: the answers arrive whole, each file opened when its turn comes.
  for (int i = 0; i < 5; ++i) {
    auto r = stuck->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, bigFile_) << i;
  }
  // Each answer read frees a place in the queue, which the server fills in its own time.
  EXPECT_TRUE(waitFor([&] { return handled() > 16 + 4 + 1; }))
      << "reading made room for more answers";
  stuck.reset();  // gone: its waiting answers and their files with it
  EXPECT_TRUE(waitFor([&] { return openFileCopies() == 0; }));
}

// A file replaced after its answer was made but before its turn came cannot be sent as that
// answer: the connection ends rather than send other bytes under the old headers.
TEST_F(ServerTest, APutAsideFileThatChangedEndsTheConnection) {
  StartServer(1);
  Client c(port());
  ASSERT_TRUE(c.Send(get("/pfile") + get("/pfile")));
  ASSERT_TRUE(waitFor([&] { return handled() >= 2; }));
  std::string replacement = tempFileWith("short");
  ASSERT_EQ(::rename(replacement.c_str(), filePath_.c_str()), 0);
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, bigFile_);
  EXPECT_FALSE(c.Read());
}

// A handler may finish its answer later, from another thread: the loop goes on serving other
// connections meanwhile, the requests behind it on its connection wait, and the answers keep
// their order.
TEST_F(ServerTest, DeferredAnswersKeepTheirPlace) {
  StartServer(1);
  Client c(port());
  ASSERT_TRUE(c.Send(get("/defer") + get("/behind")));
  ASSERT_TRUE(waitFor([&] { return deferred().size() == 1; }));
  Client other(port());
  ASSERT_TRUE(other.Send(get("/meanwhile")));
  auto meanwhile = other.Read();
  ASSERT_TRUE(meanwhile);
  EXPECT_EQ(handled(), 2) << "the request behind the deferred one was read early";

  std::thread finisher([d = deferred()[0]] {
    d.first->Header().Set("Content-Type", "text/plain; charset=utf-8");
    d.first->Write("finished later");
    d.second->Done();
  });
  finisher.join();
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "finished later");
  auto second = c.Read();
  ASSERT_TRUE(second);
  EXPECT_NE(second->body.find("path=/behind\n"), std::string::npos);
}

// A connection closed while its deferred answer is being finished elsewhere (here evicted for
// memory: a budget that holds one connection's buffer, not two) keeps that answer's writer until
// it is done, so the late writes land in live memory; the server goes on serving.
TEST_F(ServerTest, ADeferredAnswerOutlivesItsConnection) {
  server_.reset();
  server_ = std::make_unique<Server>([this](ResponseWriter& w, const Request& r) { handle(w, r); },
                                     ServerOptions{.threads = 1, .requestMemoryBudget = 6000});
  ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
  ASSERT_FALSE(server_->Start());
  Client waiting(port());
  ASSERT_TRUE(waiting.Send(get("/defer")));
  ASSERT_TRUE(waitFor([&] { return deferred().size() == 1; }));
  Client newer(port());  // its buffer passes the budget: the oldest holder goes
  EXPECT_TRUE(waiting.ClosedWithNothingMore());
  std::thread finisher([d = deferred()[0]] {
    d.first->Header().Set("X-Finished", "late");
    d.first->Write(std::string(100000, 'w'));
    d.second->Done();
  });
  finisher.join();
  ASSERT_TRUE(newer.Send(get("/after")));
  auto r = newer.Read();
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find("path=/after\n"), std::string::npos);
}

// The read buffers of all connections together stay within the budget: past it, the connections
// holding the most are closed, the oldest first, and the others are served.
TEST_F(ServerTest, UnfinishedRequestsShareAMemoryBudget) {
  constexpr std::size_t kBudget = 8 << 20;
  server_.reset();
  server_ = std::make_unique<Server>([this](ResponseWriter& w, const Request& r) { handle(w, r); },
                                     ServerOptions{.threads = 2, .requestMemoryBudget = kBudget});
  ASSERT_FALSE(server_->Listen("127.0.0.1:0"));
  ASSERT_FALSE(server_->Start());
  const std::string partial = "GET /big HTTP/1.1\r\nHost: t\r\n" + [] {
    std::string pad;  // 1,000,000 bytes in fields under the line limit
    for (int i = 0; i < 20; ++i) pad += "X-Pad: " + std::string(50000 - 9, 'p') + "\r\n";
    return pad;
  }();
  std::vector<std::unique_ptr<Client>> holders;
  for (int i = 0; i < 20; ++i) {
    holders.push_back(std::make_unique<Client>(port()));
    ASSERT_TRUE(holders.back()->Send(partial)) << i;
    // Each holder's bytes are taken in before the next one comes.
    ASSERT_TRUE(waitFor([&] {
      return server_->RequestBytesHeld() >= (std::min<std::size_t>(i, 6) + 1) * 1000 * 1000;
    })) << i
        << " held " << server_->RequestBytesHeld();
    // The holders closed to make room close on their own threads, so until they have, each of
    // the two threads may hold one buffer's growth past the budget; then it is within again.
    EXPECT_LE(server_->RequestBytesHeld(), kBudget + 2 * (1 << 20)) << i;
    EXPECT_TRUE(waitFor([&] { return server_->RequestBytesHeld() <= kBudget; })) << i;
  }
  EXPECT_TRUE(holders.front()->ClosedWithNothingMore());
  // The newest holder finishes its request and is answered.
  ASSERT_TRUE(holders.back()->Send("\r\n\r\n"));
  auto r = holders.back()->Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  Client fresh(port());
  ASSERT_TRUE(fresh.Send(get("/fresh")));
  ASSERT_TRUE(fresh.Read());
}

TEST_F(ServerTest, RunningOutOfDescriptorsDoesNotStopTheServer) {
  char path[] = "/tmp/porch_server_log_XXXXXX";
  int logFd = ::mkstemp(path);
  ASSERT_GE(logFd, 0);
  porch::log::SetFd(logFd);

  // Sockets made while descriptors are left and connected once the process has none: the
  // server cannot accept their connections. (Clients that took the last descriptors one by one
  // could race the server's accepts for them and leave none waiting.) Several, since a
  // descriptor that another thread of the process held for a moment may still let one in.
  std::vector<int> late;
  for (int i = 0; i < 4; ++i) {
    late.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(late.back(), 0);
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  int highest = ::dup(0);
  ::close(highest);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest) + 8;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  auto fill = [&] {
    for (int fd; (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  };
  fill();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // No accept can have failed before this moment.
  const auto before = std::chrono::steady_clock::now();
  for (int fd : late) ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  auto logText = [&] {
    std::string text(4096, '\0');
    ssize_t n = ::pread(logFd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With nothing to close, accepting pauses longer each time, and the error is logged at most
  // once a second, with how many accepts failed since the line before.
  auto acceptLines = [&] {
    std::vector<std::string> lines;
    std::string text = logText();
    for (std::size_t at = 0; (at = text.find("Accept error", at)) != std::string::npos; ++at) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) break;
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  };
  std::vector<std::string> lines;
  std::chrono::steady_clock::duration since;
  for (;;) {
    lines = acceptLines();
    since = std::chrono::steady_clock::now() - before;
    if (lines.size() >= 2 || std::chrono::steady_clock::now() > deadline) break;
    fill();  // what another thread gave back stays taken
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(lines.size(), 2u);
  // Lines a second apart: however late this thread looked, no more of them than whole seconds
  // have passed since the first failure could happen, plus the first.
  EXPECT_LE(
      lines.size(),
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count()) + 1)
      << lines.back();
  EXPECT_NE(lines[0].find("(1 since the last line)"), std::string::npos) << lines[0];
  const std::regex counted(R"(\((\d+) since the last line\)$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lines[1], m, counted)) << lines[1];
  EXPECT_GE(std::stoi(m[1].str()), 2) << lines[1];
  for (int fd : filler) ::close(fd);
  for (int fd : late) ::close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

  Client c(port());
  ASSERT_TRUE(c.Send(get("/after-emfile")));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  porch::log::SetFd(-1);
  std::string logged = logText();
  ::close(logFd);
  ::unlink(path);
  EXPECT_NE(logged.find("too many open files"), std::string::npos) << logged;
}

}  // namespace
}  // namespace porch::http

namespace porch::http {
namespace {

TEST(ServeBytes, AnswersWhatOneConnectionSent) {
  auto echo = [](ResponseWriter& w, const Request& r) {
    std::string text = r.method;
    text += ' ';
    text += r.path;
    w.Write(text);
  };
  std::string out = ServeBytes(
      "GET /a HTTP/1.1\r\nHost: t\r\n\r\nLOVE /b%20c HTTP/1.1\r\nHost: t\r\n\r\nBAD\r\n\r\n", echo);
  // Two answers in order, then the refusal of the malformed third request.
  size_t a = out.find("\r\n\r\nGET /a");
  size_t b = out.find("\r\n\r\nLOVE /b c");
  size_t bad = out.find("HTTP/1.1 400 Bad Request\r\n");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(bad, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, bad);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
}

// Mangled requests never crash or hang the server, and whatever it sends is a whole number of
// answers that start with a status line.
TEST(ServeBytes, MangledRequestsGetAnswersOrNothing) {
  const std::string seed =
      "GET /p?q=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nxyz\r\n0\r\n\r\n";
  auto handler = [](ResponseWriter& w, const Request& r) { w.Write(r.path); };
  std::mt19937 gen(42);
  const char alphabet[] = "\r\n :%/0aZ\x00\xff";
  for (int round = 0; round < 300; ++round) {
    std::string input = seed;
    int edits = 1 + static_cast<int>(gen() % 6);
    for (int e = 0; e < edits; ++e) {
      size_t at = gen() % input.size();
      switch (gen() % 3) {
        case 0:
          input[at] = alphabet[gen() % (sizeof alphabet - 1)];
          break;
        case 1:
          input.erase(at, 1 + gen() % 4);
          break;
        default:
          input.insert(at, std::string(1 + gen() % 3, alphabet[gen() % (sizeof alphabet - 1)]));
      }
      if (input.empty()) input.push_back('x');
    }
    std::string out = ServeBytes(input, handler);
    if (!out.empty()) {
      EXPECT_TRUE(out.starts_with("HTTP/1.1 ")) << round;
    }
  }
}

// The answers a request gets when its framing or its method cannot be trusted, and whether the
// connection is kept for the request behind it ("GET /after").
TEST(ServeBytes, FramingRules) {
  struct Case {
    std::string name, request;
    std::string status;       // the first answer's status line
    bool kept;                // whether "/after" is answered too
    std::string header = {};  // a header line the first answer carries
  };
  const std::string after = "GET /after HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::vector<Case> cases = {
      {"plain", "GET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HTTP/1.0 with a transfer coding",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", false, "Connection: close"},
      {"gzip then chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", false},
      {"identity then chunked",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", false},
      {"chunked with a parameter",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked;q=1\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", false},
      {"chunked twice",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", false},
      {"chunked alone, any case",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:  ChunKed \r\n\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"empty lines first", "\r\n\r\n\nGET / HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"CONNECT to an authority",
       "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"CONNECT to a path", "CONNECT /x HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", false, "Allow: GET, HEAD"},
      {"CONNECT absolute", "CONNECT http://t/x HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      // A field folded onto the line before it (obs-fold) is refused, whichever field it is.
      {"folded Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding:\r\n chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"folded Content-Length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length:\r\n\t1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request", false},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n t\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"folded other field", "GET / HTTP/1.1\r\nHost: t\r\nX-A: b\r\n c\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      // Host is uri-host [":" port].
      {"Host with a port", "GET / HTTP/1.1\r\nHost: t.example:8080\r\n\r\n", "HTTP/1.1 200 OK",
       true},
      {"Host IPv6 literal", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"Host empty", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"Host escaped", "GET / HTTP/1.1\r\nHost: a%2Db\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: t/x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host with a blank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host with user info", "GET / HTTP/1.1\r\nHost: u@t\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host port not a number", "GET / HTTP/1.1\r\nHost: t:8x\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host two ports", "GET / HTTP/1.1\r\nHost: t:1:2\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host bad escape", "GET / HTTP/1.1\r\nHost: t%4\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"Host unclosed literal", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"Host 8-bit", "GET / HTTP/1.1\r\nHost: t\xc3\xa9\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      {"HTTP/1.0 bad Host", "GET / HTTP/1.0\r\nHost: a<b\r\n\r\n", "HTTP/1.1 400 Bad Request",
       false},
      // Each line of a header is at most 64 KiB: the request line gets 414, a field 431.
      {"target at the line limit",
       "GET /" + std::string(65536 - 15, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK",
       true},
      {"target past the line limit",
       "GET /" + std::string(65536 - 14, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long", false},
      {"unfinished target past the line limit", "GET /" + std::string(70000, 'a'),
       "HTTP/1.1 414 Request URI Too Long", false},
      {"field at the line limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65536 - 5 - 1, 'b') + "\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"field past the line limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(65536 - 5, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", false},
      {"unfinished field past the line limit",
       "GET / HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(70000, 'b'),
       "HTTP/1.1 431 Request Header Fields Too Large", false},
  };
  auto handler = [](ResponseWriter& w, const Request& r) { w.Write("at " + r.path); };
  for (const auto& c : cases) {
    std::string out = ServeBytes(c.request + after, handler);
    EXPECT_TRUE(out.starts_with(c.status + "\r\n")) << c.name << "\n" << out;
    EXPECT_EQ(out.find("at /after") != std::string::npos, c.kept) << c.name << "\n" << out;
    if (c.status.find(" 200 ") == std::string::npos) {
      EXPECT_EQ(out.find("at "), std::string::npos) << c.name << ": reached the handler";
    }
    if (!c.header.empty()) {
      EXPECT_NE(out.find("\r\n" + c.header + "\r\n"), std::string::npos) << c.name << "\n" << out;
    }
  }
}

// A long pipelined burst is parsed and answered in one loop, not by calls that nest with each
// batch: every answer arrives, in order.
TEST(ServeBytes, ALongPipelinedBurstIsAnsweredInOrder) {
  constexpr int kRequests = 100000;
  std::string input;
  for (int i = 0; i < kRequests; ++i)
    input += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  auto handler = [](ResponseWriter& w, const Request& r) { w.Write(r.path); };
  std::string out = ServeBytes(input, handler);
  int answered = 0;
  for (size_t at = 0; (at = out.find("\r\n\r\n/", at)) != std::string::npos; at += 4) {
    size_t end = out.find("HTTP/1.1 ", at);
    ASSERT_EQ(out.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4),
              std::string("/").append(std::to_string(answered)))
        << answered;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
}

}  // namespace
}  // namespace porch::http
