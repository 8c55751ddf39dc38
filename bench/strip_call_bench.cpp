// The C++ side of bench/python_bench.py: strip_markup called on documents
// already in memory, as an embedder calls it.
//
//   strip_call_bench [--from-bytes] ROUNDS FILE...
//
// Reads every FILE, then converts each in turn, ROUNDS times over, and
// prints "SECONDS BYTES_IN BYTES_OUT": the elapsed time of the calls alone
// and the bytes of all of them (after one untimed pass). Each call is strip_markup on a Text made
// before the clock starts; with --from-bytes, a call starts from the bytes
// in a std::string and ends with the text in one, so it also makes the
// Text and copies the result, as the Python module does from bytes to bytes.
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
  const bool from_bytes = argc > 1 && std::string_view(argv[1]) == "--from-bytes";
  if (from_bytes) {
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: strip_call_bench [--from-bytes] ROUNDS FILE...\n");
    return 2;
  }
  const long rounds = std::strtol(argv[1], nullptr, 10);
  std::vector<std::string> files;
  std::vector<brindlex::Text> documents;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in || in.bad()) {
      std::fprintf(stderr, "strip_call_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    documents.emplace_back(bytes);
    files.push_back(std::move(bytes));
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
    for (size_t i = 0; i < documents.size(); ++i) {
      if (from_bytes) {
        const brindlex::StripResult result = brindlex::strip_markup(brindlex::Text(files[i]));
        if (result.status != brindlex::StripStatus::kOk) return 1;
        const std::string text(result.text.view());
        bytes_out += static_cast<long long>(text.size());
      } else {
        const brindlex::StripResult result = brindlex::strip_markup(documents[i]);
        if (result.status != brindlex::StripStatus::kOk) return 1;
        bytes_out += result.text.length();
      }
      bytes_in += documents[i].length();
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %lld %lld\n", elapsed.count(), bytes_in, bytes_out);
  return 0;
}
