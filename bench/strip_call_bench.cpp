// SPDX-License-Identifier: MIT
// The C++ side of bench/python_bench.py: strip_markup called on documents
// already in memory, as an embedder calls it.
//
//   strip_call_bench [--copy-out] ROUNDS FILE...
//
// Reads every FILE, then converts each in turn, ROUNDS times over (after
// one untimed pass), and prints "SECONDS BYTES_IN BYTES_OUT": the elapsed
// time of the calls alone and the bytes of all of them. Each call is
// strip_markup on the bytes where they lie, its text used where the
// engine left it; with --copy-out the text is also copied into a
// std::string, as the Python module copies it into a bytes object.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <brindlex/strip.h>

int main(int argc, char** argv) {
  const bool copy_out = argc > 1 && std::string_view(argv[1]) == "--copy-out";
  if (copy_out) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: strip_call_bench [--copy-out] ROUNDS FILE...\n");
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> documents;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      std::fprintf(stderr, "strip_call_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    documents.push_back(std::move(bytes));
  }
  long long bytes_in = 0;
  long long bytes_out = 0;
  // One pass before the clock starts, so that the memory the calls reuse
  // has been had from the system once, as in a process that has run a while.
  auto start = std::chrono::steady_clock::now();
  for (long round = -1; round < rounds; ++round) {
    if (round == 0) {
      start = std::chrono::steady_clock::now();
      bytes_in = bytes_out = 0;
    }
    for (const std::string& document : documents) {
      const brindlex::StripResult result = brindlex::strip_markup(std::string_view(document));
      if (result.status != brindlex::StripStatus::kOk) return 1;
      if (copy_out) {
        const std::string text(result.text.view());
        bytes_out += static_cast<long long>(text.size());
      } else {
        bytes_out += result.text.length();
      }
      bytes_in += static_cast<long long>(document.size());
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %lld %lld\n", elapsed.count(), bytes_in, bytes_out);
  return 0;
}
