// SPDX-License-Identifier: MIT
// What every fuzz target provides and the helpers they share. A target is
// built twice: with libFuzzer (clang -fsanitize=fuzzer) for fuzzing, and with
// replay_main.cpp as a plain program that runs it over a corpus, so the
// corpus is replayed by every build of the tests.
#ifndef BRINDLEX_FUZZ_FUZZ_TARGET_H
#define BRINDLEX_FUZZ_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace brindlex::fuzz {

// The input in a heap buffer of exactly its size, so that AddressSanitizer
// sees any read past its end.
class ExactBuffer {
 public:
  ExactBuffer(const uint8_t* data, size_t size)
      : bytes_(new char[size == 0 ? 1 : size]), size_(size) {
    if (size != 0) std::memcpy(bytes_.get(), data, size);
  }
  std::string_view view() const noexcept { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_;
};

// Reports a broken property with the input that broke it, then aborts, which
// libFuzzer and the replay program both treat as a failure.
[[noreturn]] inline void fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "fuzz property broken: %s\ninput (%zu bytes):", what, input.size());
  for (const char c : input) std::fprintf(stderr, " %02x", static_cast<unsigned char>(c));
  std::fprintf(stderr, "\n");
  std::abort();
}

inline void check(bool holds, const char* what, std::string_view input) {
  if (!holds) fail(what, input);
}

}  // namespace brindlex::fuzz

#endif  // BRINDLEX_FUZZ_FUZZ_TARGET_H
