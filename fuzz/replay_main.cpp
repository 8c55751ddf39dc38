// SPDX-License-Identifier: MIT
// Runs a fuzz target over files and directories named on the command line
// (each file is one input; a directory stands for every file in it), so a
// corpus is replayed without libFuzzer. With --max-len=N first, an input
// longer than N bytes is cut to its first N, as libFuzzer's -max_len does.
// Fails when it finds no input at all, so a missing corpus never passes for
// a clean one, and when the target refuses an input (too long to check), so
// every input is really checked.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"

namespace {

std::vector<uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr std::string_view kMaxLenOption = "--max-len=";

// Whether the target took the input (it returns -1 for one it refuses).
bool replay(const std::filesystem::path& path, size_t max_len) {
  std::vector<uint8_t> bytes = read_all(path);
  if (bytes.size() > max_len) bytes.resize(max_len);
  // An exactly sized copy, as libFuzzer hands it over (data() of an empty
  // vector may be null).
  const std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.empty() ? 1 : bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  return LLVMFuzzerTestOneInput(input.get(), bytes.size()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t inputs = 0;
  size_t refused = 0;
  size_t max_len = SIZE_MAX;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with(kMaxLenOption)) {
    max_len = std::stoul(std::string(std::string_view(argv[1]).substr(kMaxLenOption.size())));
    first = 2;
  }
  const auto run = [&](const std::filesystem::path& file) {
    ++inputs;
    if (!replay(file, max_len)) {
      std::fprintf(stderr, "refused by the target: %s\n", file.string().c_str());
      ++refused;
    }
  };
  for (int i = first; i < argc; ++i) {
    const std::filesystem::path root(argv[i]);
    if (std::filesystem::is_directory(root)) {
      std::vector<std::filesystem::path> files;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
      }
      std::sort(files.begin(), files.end());
      for (const auto& file : files) run(file);
    } else if (std::filesystem::is_regular_file(root)) {
      run(root);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", inputs);
  return inputs == 0 || refused != 0 ? 1 : 0;
}
