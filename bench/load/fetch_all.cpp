// fetch-all: requests every path of a list exactly once over keep-alive connections and reports
// the wall time, so that "every page of the site once" can be timed for porch and for nginx
// alike (wrk runs for a fixed time, not a fixed set of requests).
//
//   fetch-all PORT PATHS_FILE [CONNECTIONS] [OUT_DIR]
//
// Each connection is one thread with a blocking socket that takes the next path from a shared
// counter. With OUT_DIR every body is also written under it ("/" as index.html), which is how
// the nginx root is filled with porch's own bytes. Prints one line:
//   FETCH <requests> <non-200 answers> <seconds> <body bytes>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one response with a Content-Length body. buf keeps bytes read past it.
bool readResponse(int fd, std::string& buf, int& status, std::string& body) {
  std::size_t headEnd;
  for (;;) {
    headEnd = buf.find("\r\n\r\n");
    if (headEnd != std::string::npos) break;
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::string_view head(buf.data(), headEnd);
  status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t length = 0;
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
      length = std::strtoull(std::string(line.substr(15)).c_str(), nullptr, 10);
    }
    pos = next;
  }
  std::size_t total = headEnd + 4 + length;
  while (buf.size() < total) {
    char tmp[65536];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  body.assign(buf, headEnd + 4, length);
  buf.erase(0, total);
  return true;
}

void writeBody(const std::string& outDir, const std::string& path, const std::string& body) {
  std::string file = outDir + (path == "/" ? "/index.html" : path);
  for (std::size_t slash = outDir.size() + 1; (slash = file.find('/', slash)) != file.npos;
       ++slash) {
    ::mkdir(file.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(file, std::ios::binary).write(body.data(), static_cast<long>(body.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fetch-all PORT PATHS_FILE [CONNECTIONS] [OUT_DIR]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  std::vector<std::string> paths;
  {
    std::ifstream in(argv[2]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) paths.push_back(line);
  }
  int conns = argc > 3 ? std::atoi(argv[3]) : 16;
  std::string outDir = argc > 4 ? argv[4] : "";
  if (!outDir.empty()) ::mkdir(outDir.c_str(), 0755);

  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0}, bad{0}, bytes{0};
  std::atomic<bool> failed{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string buf, body, req;
      for (;;) {
        std::size_t i = next.fetch_add(1);
        if (i >= paths.size()) break;
        req = "GET " + paths[i] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        int status = 0;
        bool ok = false;
        for (int attempt = 0; attempt < 2 && !ok; ++attempt) {
          if (fd < 0) {
            fd = connectTo(port);
            buf.clear();
          }
          ok = fd >= 0 && sendAll(fd, req) && readResponse(fd, buf, status, body);
          if (!ok && fd >= 0) {
            ::close(fd);
            fd = -1;
          }
        }
        if (!ok) {
          failed = true;
          break;
        }
        done.fetch_add(1);
        bytes.fetch_add(body.size());
        if (status != 200) bad.fetch_add(1);
        if (!outDir.empty()) writeBody(outDir, paths[i], body);
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("FETCH %zu %zu %.6f %zu\n", done.load(), bad.load(), seconds, bytes.load());
  return failed ? 1 : 0;
}
