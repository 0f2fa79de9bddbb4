// md_corpus: writes a benchmark input to standard output.
//   md_corpus realistic MB        the corpus of posts
//   md_corpus NAME MB             a pathological input (md_corpus list: the names)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus.h"

int main(int argc, char** argv) {
  using namespace porch::markdown::bench;
  if (argc == 2 && std::string(argv[1]) == "list") {
    for (std::string_view n : PathologicalNames())
      std::printf("%.*s\n", static_cast<int>(n.size()), n.data());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: md_corpus realistic|NAME MB | md_corpus list\n");
    return 2;
  }
  std::size_t bytes = static_cast<std::size_t>(std::atof(argv[2]) * 1048576.0);
  std::string name = argv[1];
  std::string s = name == "realistic" ? RealisticCorpus(bytes) : Pathological(name, bytes);
  if (s.empty()) {
    std::fprintf(stderr, "md_corpus: unknown input %s\n", argv[1]);
    return 2;
  }
  std::fwrite(s.data(), 1, s.size(), stdout);
  return 0;
}
