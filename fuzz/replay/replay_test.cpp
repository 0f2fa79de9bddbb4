// Replays every seed (fuzz/corpus/<target>/) and every input that once broke a target
// (fuzz/regressions/<target>/) through the target's entry function. A broken property aborts
// the test with a line naming it; the input's file name is printed first. An input that takes
// longer than kInputSeconds or grows the process beyond kMaxResidentBytes (a hang or a runaway
// allocation the fuzzer found) fails the test the same way, before it can exhaust the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fuzz.h"

namespace porch::fuzz {
namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const std::uint8_t*, std::size_t);

// Generous: the sanitizer builds are several times slower than the fuzzer's own 10 s limit.
constexpr unsigned kInputSeconds = 60;

std::string current;  // the input being replayed, for the watchdog

constexpr long kMaxResidentBytes = 2048L << 20;

[[noreturn]] void giveUp(std::string_view why) {
  ssize_t ignored = ::write(2, why.data(), why.size());
  ignored = ::write(2, current.data(), current.size());
  ignored = ::write(2, "\n", 1);
  (void)ignored;
  std::abort();
}

void onAlarm(int) { giveUp("replay: input took too long (a hang): "); }

long residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0, resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * ::sysconf(_SC_PAGESIZE);
}

void startWatchdog() {
  static const bool started = [] {
    ::signal(SIGALRM, onAlarm);
    std::thread([] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (residentBytes() > kMaxResidentBytes)
          giveUp("replay: input took more than 2 GiB of memory: ");
      }
    }).detach();
    return true;
  }();
  (void)started;
}

std::vector<fs::path> inputs(const std::string& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().filename().string().front() != '.') {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each file of the target's seed and regression folders; returns how many seeds there were.
std::size_t replay(const std::string& target, Entry entry) {
  const std::string root = PORCH_FUZZ_DIR;
  const auto seeds = inputs(root + "/corpus/" + target);
  auto all = seeds;
  const auto regressions = inputs(root + "/regressions/" + target);
  all.insert(all.end(), regressions.begin(), regressions.end());
  startWatchdog();
  for (const auto& p : all) {
    std::ifstream in(p, std::ios::binary);
    EXPECT_TRUE(in.good()) << p;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replaying %s\n", p.c_str());
    current = p.string();
    ::alarm(kInputSeconds);
    EXPECT_EQ(entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << p;
    ::alarm(0);
  }
  return seeds.size();
}

#ifdef PORCH_FUZZ_HAVE_MARKDOWN
TEST(FuzzReplay, Markdown) { EXPECT_GT(replay("markdown", Markdown), 0u); }
#endif
#ifdef PORCH_FUZZ_HAVE_TEMPLATE
TEST(FuzzReplay, Template) { EXPECT_GT(replay("template", Template), 0u); }
#endif
#ifdef PORCH_FUZZ_HAVE_JSONDECODE
TEST(FuzzReplay, JSONDecode) { EXPECT_GT(replay("jsondecode", JSONDecode), 0u); }
#endif
#ifdef PORCH_FUZZ_HAVE_PATH
TEST(FuzzReplay, Path) { EXPECT_GT(replay("path", Path), 0u); }
#endif
#ifdef PORCH_FUZZ_HAVE_HTTP
TEST(FuzzReplay, HTTP) { EXPECT_GT(replay("http", HTTP), 0u); }
#endif
#ifdef PORCH_FUZZ_HAVE_H2
TEST(FuzzReplay, H2) { EXPECT_GT(replay("h2", H2), 0u); }
#endif

}  // namespace
}  // namespace porch::fuzz
