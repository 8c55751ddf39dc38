// SPDX-License-Identifier: MIT
// Writes the expected output of every golden fixture with the naive model:
// for each NAME.html given on the command line, NAME.txt next to it holds
// model::strip_markup of its bytes. Built with the tests, never run by
// ctest; run it by hand after adding or changing a fixture, then read the
// new .txt against the rules before committing it:
//   build/tests/strip/golden_generate tests/strip/golden/*.html
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/strip/naive_model.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NAME.html...\n", argv[0]);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string in_path = argv[i];
    const std::string suffix = ".html";
    if (in_path.size() <= suffix.size() ||
        in_path.compare(in_path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      std::fprintf(stderr, "%s: not a .html file\n", in_path.c_str());
      status = 1;
      continue;
    }
    std::ifstream in(in_path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read\n", in_path.c_str());
      status = 1;
      continue;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const brindlex::Text plain = brindlex::model::strip_markup(brindlex::Text(bytes));
    const std::string out_path = in_path.substr(0, in_path.size() - suffix.size()) + ".txt";
    std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
    out.write(plain.data(), plain.length());
    if (!out) {
      std::fprintf(stderr, "%s: cannot write\n", out_path.c_str());
      status = 1;
      continue;
    }
    std::printf("%s: %zu bytes -> %s: %d bytes\n", in_path.c_str(), bytes.size(), out_path.c_str(),
                plain.length());
  }
  return status;
}
