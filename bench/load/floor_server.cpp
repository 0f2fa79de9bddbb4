// floor-server: the least an HTTP/1.1 server can do to answer GETs for a folder of files, as a
// yardstick beside porch and nginx in the load comparison. Every answer is made before the first
// request (status line, Content-Length and body in one buffer; no Date, no log, no headers
// parsed beyond the target), files of 64 KiB or more are sent with sendfile from a descriptor
// opened once. So what it costs per request is about what the kernel costs: one read of the
// request, one write of the answer (two and a sendfile for a large file) and a share of a poll.
//
//   floor-server PORT ROOT THREADS
//
// One thread accepts and deals connections out in turn to THREADS loops, each with its own
// level-triggered epoll. A connection's socket blocks on writes, so a loop never holds half an
// answer; reads happen only when epoll reports bytes.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::uintmax_t kSendfileFrom = 64 * 1024;

struct Answer {
  std::string bytes;  // the whole answer, or only its head when the body goes by sendfile
  int file = -1;
  off_t length = 0;
};

std::unordered_map<std::string, Answer> answers;
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

void load(const std::filesystem::path& root) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string target(1, '/');
    target.append(std::filesystem::relative(entry.path(), root).string());
    Answer a;
    auto size = entry.file_size();
    a.bytes.append("HTTP/1.1 200 OK\r\nContent-Length: ");
    a.bytes.append(std::to_string(size));
    a.bytes.append("\r\n\r\n");
    if (size >= kSendfileFrom) {
      a.file = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      a.length = static_cast<off_t>(size);
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      a.bytes.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (target.ends_with("/index.html"))
      answers[target.substr(0, target.size() - std::strlen("index.html"))] = a;
    answers[target] = std::move(a);
  }
}

bool sendAll(int fd, const char* data, std::size_t size, int flags) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, flags | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool answer(int fd, std::string_view request) {
  // "GET /path HTTP/1.1": the target lies between the first two blanks.
  std::size_t from = request.find(' ');
  std::size_t to = from == std::string_view::npos ? from : request.find(' ', from + 1);
  if (to == std::string_view::npos) return false;
  auto it = answers.find(std::string(request.substr(from + 1, to - from - 1)));
  if (it == answers.end()) return sendAll(fd, kNotFound.data(), kNotFound.size(), 0);
  const Answer& a = it->second;
  if (a.file < 0) return sendAll(fd, a.bytes.data(), a.bytes.size(), 0);
  if (!sendAll(fd, a.bytes.data(), a.bytes.size(), MSG_MORE)) return false;
  off_t offset = 0;
  while (offset < a.length) {
    ssize_t n = ::sendfile(fd, a.file, &offset, static_cast<std::size_t>(a.length - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

void loop(int epoll) {
  std::vector<std::string> pending;  // by descriptor: the start of a request not yet complete
  epoll_event events[64];
  char buf[16384];
  for (;;) {
    int n = ::epoll_wait(epoll, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (static_cast<std::size_t>(fd) >= pending.size()) pending.resize(fd + 1);
      std::string& in = pending[fd];
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      bool ok = got > 0;
      if (ok) {
        in.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0, end;
        while (ok && (end = in.find("\r\n\r\n", start)) != std::string::npos) {
          ok = answer(fd, std::string_view(in).substr(start, end - start));
          start = end + 4;
        }
        in.erase(0, start);
      }
      if (!ok) {
        in.clear();
        ::close(fd);  // leaves the epoll set with it
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: floor-server PORT ROOT THREADS\n");
    return 2;
  }
  load(argv[2]);
  int threads = std::max(1, std::atoi(argv[3]));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("floor-server: listen");
    return 1;
  }
  std::vector<int> epolls;
  for (int t = 0; t < threads; ++t) {
    epolls.push_back(::epoll_create1(EPOLL_CLOEXEC));
    std::thread(loop, epolls.back()).detach();
  }
  for (std::size_t next = 0;; ++next) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(1000);
      continue;
    }
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epolls[next % epolls.size()], EPOLL_CTL_ADD, fd, &ev);
  }
}
