// Journal files written through the journal's own writer (systemd-journal-remote reading the
// export format), for tests that read a real journal back. Header-only, for test binaries.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace test_support {

struct JournalEntry {
  std::int64_t hoursAgo;  // how long before now it was written
  std::vector<std::string> fields;
};

inline std::string journalRemote() {
  for (const char* p :
       {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Writes the entries (oldest first) as a journal file in dir, through the journal's own
// writer: systemd-journal-remote reading the journal export format.
inline bool writeJournal(const std::filesystem::path& dir,
                         const std::vector<JournalEntry>& entries) {
  const auto nowUsec = std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  std::string exported;
  std::int64_t monotonic = 1;
  for (const auto& e : entries) {
    exported += "__REALTIME_TIMESTAMP=" + std::to_string(nowUsec - e.hoursAgo * 3'600'000'000) +
                "\n__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic++) +
                "\n_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    for (const auto& f : e.fields) exported += f + "\n";
    exported += "\n";
  }
  std::filesystem::path input = dir.parent_path() / (dir.filename().string() + ".export");
  std::ofstream(input) << exported;
  std::string cmd = journalRemote() + " --output=" + (dir / "remote.journal").string() + " - < " +
                    input.string() + " 2>/dev/null";
  int status = std::system(cmd.c_str());
  std::filesystem::remove(input);
  return status == 0;
}

}  // namespace test_support
