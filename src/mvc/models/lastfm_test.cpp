// The client against a real HTTPS server on loopback: a small Python server (http.server and
// ssl) with a CA and a server certificate made at test time with openssl, so TLS, certificate
// verification, reading and decoding are all the real path.

#include "mvc/models/lastfm.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace models {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// The key the tests send. It holds only letters, digits and hyphens, so the query carries it
// unescaped, and one plain substring search tells whether an error message repeats it.
constexpr char kKey[] = "k3y-0f-the-0wner";

// Answers GET by the "user" query member: users/<user> holds the status on its first line and
// the body after it. "silent" never answers; "short" promises more body than it sends. Every
// request target is appended to requests.log.
constexpr char kServer[] = R"PY(
import http.server, os, ssl, sys, time, urllib.parse
root, cert, key = sys.argv[1:4]

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(root, "requests.log"), "a") as log:
            log.write(self.path + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        user = query.get("user", [""])[0]
        if user == "silent":
            time.sleep(3600)
            return
        with open(os.path.join(root, "users", user), "rb") as f:
            status, _, body = f.read().partition(b"\n")
        self.send_response(int(status))
        self.send_header("Content-Type", "application/json")
        extra = 100 if user == "short" else 0
        self.send_header("Content-Length", str(len(body) + extra))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if extra:
            self.close_connection = True

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA that signed nothing.
constexpr char kMakeCerts[] = R"SH(
set -e
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=porch test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req -x509 $ec -keyout other.key -out other.pem -days 2 -subj "/CN=porch other CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
openssl req $ec -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile server.ext
)SH";

// The date has both "uts" and "#text", so a test can tell which of the two ends up in Date.Unix.
// "mbid" is a member LastFMTrack has no field for.
const std::string kTrack =
    R"({"name":"Song","artist":{"mbid":"","#text":"Band"},"album":{"#text":"LP"},)"
    R"("date":{"uts":"1700000000","#text":"14 Nov 2023, 22:13"}})";
// Two tracks, newest first; the second has no album and no date. Built from kTrack during static
// initialization, which follows the order of definition, so it has to stay below kTrack.
const std::string kNormal =
    R"({"recenttracks":{"track":[)" + kTrack +
    R"(,{"name":"Older","artist":{"#text":"Other"}}],"@attr":{"page":"1"}}})";

// A port on loopback that nothing listens on.
int closedPort() {
  // Binding to port 0 (addr is zeroed) makes the kernel pick a free port, and getsockname reads
  // back which one. The socket never listens and is closed before returning, so a connection to
  // that port is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Owns a temporary directory and the Python server that runs out of it. Everything is static, so
// the tests of a suite share one server; they keep apart by using a user name, and so an answer
// file, that fits their case.
class LastFMTest : public testing::Test {
 protected:
  // Runs once per suite, so LastTrackTest, which inherits it, gets a directory and a server of its
  // own. The order matters: the certificates must exist before startServer, since the script loads
  // them before it reports its port.
  static void SetUpTestSuite() {
    // Only loopback is reached: no proxy from the environment stands in the way.
    for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(v);
    }
    // mkdtemp replaces the six X's in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "porch-lastfm-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = new fs::path(tmpl);
    fs::create_directory(*dir_ / "users");
    // Each temporary stream is closed at the end of its statement, so both scripts are complete on
    // disk before the shell and python3 read them.
    std::ofstream(*dir_ / "make-certs.sh") << kMakeCerts;
    std::ofstream(*dir_ / "server.py") << kServer;
    // The quotes keep a temporary path with spaces in one piece. "set -e" in the script turns a
    // failure of any openssl command into a non-zero status here.
    std::string make = "cd '" + dir_->string() + "' && sh make-certs.sh >certs.log 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl failed, see " << dir_->string();
    startServer();
  }

  static void TearDownTestSuite() {
    // The guard matters: serverPid_ starts at -1, and kill(-1, ...) would signal every process the
    // user may signal. waitpid then reaps the child, so the server is gone before its directory is
    // removed.
    if (serverPid_ > 0) {
      ::kill(serverPid_, SIGTERM);
      ::waitpid(serverPid_, nullptr, 0);
    }
    if (dir_) fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // Starts python3 with its standard output on a pipe and reads the port from there. The script
  // binds to port 0 and prints the number the kernel chose, so parallel runs don't collide.
  static void startServer() {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::string script = (*dir_ / "server.py").string(), root = dir_->string();
    std::string cert = (*dir_ / "server.pem").string(), key = (*dir_ / "server.key").string();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child makes the pipe its standard output and becomes python3. If exec fails it leaves by
    // _exit, which skips the exit handlers and stdio buffers copied from the test process.
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    serverPid_ = pid;
    ::close(out[1]);
    // Blocks until the port is printed, by which time the server socket already listens. The
    // parent has closed its own write end, so a child that dies without printing gives end of file
    // and a failed read instead of a hang.
    FILE* f = ::fdopen(out[0], "r");
    int port = 0;
    bool read = std::fscanf(f, "%d", &port) == 1;
    std::fclose(f);
    ASSERT_TRUE(read && port > 0) << "the test server did not start";
    url_ = "https://127.0.0.1:" + std::to_string(port);
  }

  // Sets what the server sends to `user`; call it before the request, as the file is read anew for
  // each one. An earlier answer is overwritten. The user name serves as a file name, so it can't
  // hold a "/".
  static void answer(const std::string& user, int status, const std::string& body) {
    std::ofstream(*dir_ / "users" / user, std::ios::binary) << status << "\n" << body;
  }

  // An endpoint that should succeed: the CA that signed the server's certificate, and the address
  // that certificate names. It is returned by value, so a test can spoil one member without
  // touching the others' copies.
  static LastFMEndpoint endpoint() {
    LastFMEndpoint e;
    e.url = url_;
    e.caFile = (*dir_ / "ca.pem").string();
    return e;
  }

  // The request targets so far, oldest first; empty while the log file doesn't exist. The server
  // writes its line before it answers, so once the client has a response its request is in here.
  static std::vector<std::string> requests() {
    std::ifstream log(*dir_ / "requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // Null unless a directory was made, which is what TearDownTestSuite checks before removing
  // anything.
  static inline fs::path* dir_ = nullptr;
  static inline pid_t serverPid_ = -1;
  static inline std::string url_;
};

TEST_F(LastFMTest, SendsOneGetWithTheQueryInOrder) {
  answer("normal", 200, kNormal);
  // The log grows through the whole suite, so the test compares with the count before its own
  // request. Exactly one more line also rules out a retry.
  auto before = requests().size();
  auto resp = LastFMGetRecentTracks("normal", kKey, endpoint());
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  auto log = requests();
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back(), std::string("/2.0/?method=user.getrecenttracks&user=normal&api_key=") +
                            kKey + "&format=json");
}

TEST_F(LastFMTest, DecodesEveryFieldOfEveryTrack) {
  answer("normal", 200, kNormal);
  auto resp = LastFMGetRecentTracks("normal", kKey, endpoint());
  ASSERT_TRUE(resp.has_value()) << resp.error().message;
  const auto& tracks = resp->RecentTracks.Tracks;
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0].Name, "Song");
  EXPECT_EQ(tracks[0].Artist.Name, "Band");
  EXPECT_EQ(tracks[0].Album.Name, "LP");
  // Date.Unix takes the "#text" member, not the "uts" number beside it.
  EXPECT_EQ(tracks[0].Date.Unix, "14 Nov 2023, 22:13");
  EXPECT_EQ(tracks[1].Name, "Older");
  EXPECT_EQ(tracks[1].Artist.Name, "Other");
  // A missing album object leaves the name empty; it is not a decoding error.
  EXPECT_EQ(tracks[1].Album.Name, "");
}

// One answer of the server and what LastFMGetLastTrack must make of it. `user` becomes a file
// name, a query value and part of a gtest name, so keep it unique and to letters, digits and
// underscores.
struct Case {
  std::string user;  // also names the case
  int status;
  std::string body;
  std::string want;  // the text, or the start of the error
  bool fails;
};

// gtest prints a parameter through this operator, so a failing case shows its name.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.user; }

// Adds the parameter to the fixture; the static set-up, tear-down and helpers are inherited.
class LastTrackTest : public LastFMTest, public testing::WithParamInterface<Case> {};

// Stores the case's answer, then asks for it as that user. An error is matched by its start only,
// since the text of a cause may go on after it, while a success must match in full.
TEST_P(LastTrackTest, GivesTextOrError) {
  const Case& c = GetParam();
  answer(c.user, c.status, c.body);
  auto got = LastFMGetLastTrack(c.user, kKey, endpoint());
  if (c.fails) {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_THAT(got.error().message, StartsWith(c.want));
    EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
  } else {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

const std::string kE = "\xF0\x9F\x85\xB4";  // U+1F174

// The status never decides the outcome: "status_500" still gives its track, and "not_json" fails
// on the '<' of its body, not on the 502. A missing, null or empty track list gives the same "<=
// 0" error, while a wrong JSON type is reported with the path to the member. "short" gets a
// Content-Length 100 bytes above what is sent, so reading the body fails before any decoding.
INSTANTIATE_TEST_SUITE_P(
    Answers, LastTrackTest,
    testing::Values(
        Case{"normal", 200, kNormal, "Song - Band", false},
        Case{"negative_e", 200,
             R"({"recenttracks":{"track":[{"name":")" + kE + "lectric " + kE + kE +
                 R"(","artist":{"#text":"\ud83c\udd74cho)" + kE + R"("}}]}})",
             "[E]lectric [E][E] - [E]cho[E]", false},
        Case{"no_artist", 200, R"({"recenttracks":{"track":[{"name":"Solo"}]}})", "Solo - ", false},
        Case{"other_case", 200,
             R"({"RecentTracks":{"TRACK":[{"Name":"Up","ARTIST":{"#TEXT":"Case"}}]}})", "Up - Case",
             false},
        Case{"unknown_members", 200,
             R"({"recenttracks":{"track":[{"name":"Song","streamable":"0","image":[{"size":"s",)"
             R"("#text":"x"}],"artist":{"mbid":"m","url":"u","image":[],"#text":"Band",)"
             R"("extra":{"#text":1}}}]},"error":null})",
             "Song - Band", false},
        Case{"status_500", 500, kNormal, "Song - Band", false},
        Case{"no_recenttracks", 200, R"({"message":"User not found","error":6})",
             "len(resp.RecentTracks.Tracks) <= 0", true},
        Case{"null_recenttracks", 200, R"({"recenttracks":null})",
             "len(resp.RecentTracks.Tracks) <= 0", true},
        Case{"empty_array", 200, R"({"recenttracks":{"track":[]}})",
             "len(resp.RecentTracks.Tracks) <= 0", true},
        Case{"track_object", 200, R"({"recenttracks":{"track":{"name":"x"}}})",
             "lastfm unmarshal err: json: key \"recenttracks.track\" expects an array, got an "
             "object",
             true},
        Case{"album_number", 200,
             R"({"recenttracks":{"track":[{"name":"x","album":{"#text":5}}]}})",
             "lastfm unmarshal err: json: key \"recenttracks.track[0].album.#text\" expects a "
             "string, got a number",
             true},
        Case{"not_json", 502, "<html>Bad Gateway</html>",
             "lastfm unmarshal err: json: invalid character '<' at offset 0", true},
        Case{"empty_body", 200, "", "lastfm unmarshal err: json: unexpected end of input", true},
        Case{"short", 200, kNormal, "lastfm read resp body err: ", true}),
    [](const testing::TestParamInfo<Case>& tc) { return tc.param.user; });

// No server is involved, so the failure has to be reported as a missing response. The request URL
// holds the key, hence the check that the message doesn't.
TEST_F(LastFMTest, RefusedConnectionFailsBeforeAResponse) {
  LastFMEndpoint e = endpoint();
  e.url = "https://127.0.0.1:" + std::to_string(closedPort());
  auto got = LastFMGetLastTrack("normal", kKey, e);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
}

TEST_F(LastFMTest, UntrustedCertificateIsRefused) {
  answer("normal", 200, kNormal);
  LastFMEndpoint e = endpoint();
  // The only change from a working endpoint: a CA that did not sign the server's certificate.
  e.caFile = (*dir_ / "other.pem").string();
  auto got = LastFMGetLastTrack("normal", kKey, e);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  // The prefix alone would also fit a refused connection; this word shows that verification was
  // the cause.
  EXPECT_THAT(got.error().message, HasSubstr("certificate"));
  EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
}

TEST_F(LastFMTest, CertificateForAnotherNameIsRefused) {
  answer("normal", 200, kNormal);
  LastFMEndpoint e = endpoint();
  e.url.replace(e.url.find("127.0.0.1"), 9, "localhost");  // the certificate names 127.0.0.1
  auto got = LastFMGetLastTrack("normal", kKey, e);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
}

// The connection itself succeeds, so the total timeout, not the connect timeout, has to end the
// request. The server sleeps before it looks for an answer file, so none is written for "silent";
// it handles each request in its own thread, so the sleeping one doesn't hold up other tests.
TEST_F(LastFMTest, ServerThatNeverAnswersEndsByTheBound) {
  LastFMEndpoint e = endpoint();
  e.totalTimeout = std::chrono::milliseconds(1500);
  auto got = LastFMGetLastTrack("silent", kKey, e);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  EXPECT_THAT(got.error().message, HasSubstr("timed out"));
  EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
}

// The real endpoint through a proxy setting that points at a closed loopback port: the request
// fails at once, with no lookup and nothing leaving the machine.
TEST_F(LastFMTest, DefaultEndpointHonoursTheProxySettings) {
  std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::setenv(v, proxy.c_str(), 1);
  auto got = LastFMGetLastTrack("someone", kKey);
  // Must come before the assertions: a failing ASSERT returns from the test, and the variables
  // would then send later tests to the closed port.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(v);
  ASSERT_FALSE(got.has_value()) << *got;
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  EXPECT_THAT(got.error().message, Not(HasSubstr(kKey)));
}

// A key that is also part of a cause's text is masked there too.
TEST_F(LastFMTest, KeyIsMaskedWhereverACauseQuotesIt) {
  // Here the key equals the host in the URL, so a cause that quotes the address it could not reach
  // would quote the key as well.
  LastFMEndpoint e = endpoint();
  e.url = "https://127.0.0.1:" + std::to_string(closedPort());
  auto got = LastFMGetLastTrack("normal", "127.0.0.1", e);
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().message, StartsWith("lastfm get resp err: "));
  EXPECT_THAT(got.error().message, Not(HasSubstr("127.0.0.1")));
}

}  // namespace
}  // namespace models
