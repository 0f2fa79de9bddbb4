// porch-md writes exactly what MdToHTML returns for its standard input.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tools/parse.h"

namespace {

// Runs ./porch-md (the test runs in the build directory) with `input` as a file on stdin.
std::string runPorchMd(const std::string& input, int& status) {
  char path[] = "/tmp/porch_md_test_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string cmd = std::string("./porch-md < ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  status = pclose(p);
  unlink(path);
  return out;
}

TEST(PorchMd, WritesWhatMdToHTMLReturns) {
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
    EXPECT_EQ(out, tools::MdToHTML(in)) << in.substr(0, 60);
  }
}

}  // namespace
