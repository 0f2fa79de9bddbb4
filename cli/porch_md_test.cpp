// porch-md writes exactly what MdToHTML returns for its standard input or its files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tools/parse.h"

namespace {

// Runs ./porch-md (the test runs in the build directory) with `input` as a file on stdin.
std::string runPorchMd(const std::string& input, int& status) {
  // mkstemp replaces the X's in place, so the path must be a writable array.
  char path[] = "/tmp/porch_md_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  // The redirection makes standard input a regular file, so non-empty input can take the mapping
  // in convert, while the empty one goes through readAll.
  std::string cmd = std::string("./porch-md < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and gives a wait status, not an exit code, so callers decode it
  // with WIFEXITED and WEXITSTATUS.
  status = pclose(p);
  unlink(path);
  return out;
}

TEST(PorchMd, WritesWhatMdToHTMLReturns) {
  // The explicit length 30 keeps the text after the NUL, where a bare literal would end; the last
  // input nests 200000 brackets deep.
  const std::string inputs[] = {
      "",
      "# Title {#t}\n\n\"Quoted\" text -- with 1/2 and a [link](https://x.org).\n",
      "line one\r\nline two\\\r\n\r\n| a | b |\r\n|---|--:|\r\n| 1 | 2 |\r\n",
      std::string("nul \0 byte, no final line feed", 30),
      std::string(200000, '[') + "deep" + std::string(200000, ']'),
  };
  for (const std::string& in : inputs) {
    int status = -1;
    std::string out = runPorchMd(in, status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Only the first 60 bytes are shown, as the longest input has 400004.
    EXPECT_EQ(out, tools::MdToHTML(in)) << in.substr(0, 60);
  }
}

// Runs `cmd` through the shell in the build directory; returns standard output, and standard
// error in `err`.
std::string run(const std::string& cmd, int& status, std::string& err) {
  char errPath[] = "/tmp/porch_md_err_XXXXXX";
  int fd = mkstemp(errPath);
  EXPECT_GE(fd, 0);
  close(fd);
  // popen carries only standard output, so standard error goes to a file, through a redirection
  // placed after any in cmd.
  FILE* p = popen((cmd + " 2>" + errPath).c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  // Read after pclose, when the program has ended and its messages are complete.
  std::ifstream in(errPath, std::ios::binary);
  err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  unlink(errPath);
  return out;
}

TEST(PorchMd, ConvertsTheNamedFilesInOrder) {
  char dir[] = "/tmp/porch_md_files_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string a = std::string(dir) + "/a.md", b = std::string(dir) + "/b.md";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // porch-md runs.
  std::ofstream(a) << "# A\n\n*one*\n";
  std::ofstream(b) << "two -- three\n";
  const std::string htmlA = tools::MdToHTML("# A\n\n*one*\n"),
                    htmlB = tools::MdToHTML("two -- three\n");

  // The shell sees args as it stands, so a case can redirect input: "- a < b" gives b's HTML
  // first, then a's.
  struct Case {
    std::string args;
    int exit;
    std::string out;
    std::string errPart;  // empty: nothing on standard error
  } cases[] = {
      {a + " " + b, 0, htmlA + htmlB, ""},
      {b + " " + a + " " + b, 0, htmlB + htmlA + htmlB, ""},
      {"- " + a + " < " + b, 0, htmlB + htmlA, ""},
      {a + " " + dir + "/missing.md " + b, 1, htmlA + htmlB,
       "porch-md: open " + std::string(dir) + "/missing.md: No such file or directory\n"},
      {"--help", 0, "", ""},
      {"-h " + a, 0, "", ""},
      {"--html " + a, 2, "", "porch-md: unknown option \"--html\"\nusage: porch-md"},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string err;
    std::string out = run("./porch-md " + c.args, status, err);
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.exit) << c.args;
    // For help only the start of the output is compared, and the case's out is not used; "--html"
    // matches neither prefix.
    if (c.args.starts_with("-h") || c.args.starts_with("--help")) {
      EXPECT_TRUE(out.starts_with("usage: porch-md [FILE...]\n")) << out;
    } else {
      EXPECT_EQ(out, c.out) << c.args;
    }
    if (c.errPart.empty()) {
      EXPECT_EQ(err, "") << c.args;
    } else {
      // A prefix is enough, because the whole usage text follows the unknown option message.
      EXPECT_TRUE(err.starts_with(c.errPart)) << c.args << ": " << err;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
