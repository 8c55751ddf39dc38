// SPDX-License-Identifier: MIT
// What the shape of a scanner costs per tag, apart from everything else the
// engine does: two minimal scanners that only drop "<...>" tags (no quotes,
// no tidying, no entities), on documents of random tags and words that no
// branch predictor can learn by heart.
//
//   chained  searches from each stop for the next, as the engine does: the
//            address of every vector load depends on the stop found before.
//   blocks   takes the masks of each aligned 64-byte block once and walks
//            the tags of a block on its bits; only the bits depend on the
//            stops, and the loads of the next block can run ahead.
//
// Both are checked against a byte-by-byte reference before they are timed.
// The engine's own cost per tag is the figure to hold against the chained
// one. The gap between the two shapes is the most that a change of shape
// can save on tags alone, not what a whole engine gains by it: the engine
// also tidies, decodes and writes what it keeps.
//
//   build/bench/scan_shapes
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <brindlex/strip.h>

namespace {

constexpr size_t kDocumentSize = size_t{8} << 20;
constexpr size_t kBlock = 64;
constexpr int kRuns = 7;

// Random tags ("<em>", "</span>"...) with, in the second shape, a random
// word after each.
std::string document(bool with_words, size_t* tags) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "a", "span", "code", "em", "li", "ul", "div", "p", "h2", "b", "td", "tr"};
  std::mt19937 random(42);
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  std::string out;
  *tags = 0;
  while (out.size() < kDocumentSize) {
    out += pick(0, 1) != 0 ? "</" : "<";
    out += kNames[static_cast<size_t>(pick(0, kNames.size() - 1))];
    out += '>';
    ++*tags;
    if (with_words) {
      for (int n = pick(1, 10); n > 0; --n) out += static_cast<char>('a' + pick(0, 25));
    }
  }
  return out;
}

// The bytes outside tags, one at a time, from text or from inside a tag.
size_t reference(const char* p, size_t n, char* w, bool in_tag = false) {
  const char* const start = w;
  for (size_t i = 0; i < n; ++i) {
    if (in_tag) {
      in_tag = p[i] != '>';
    } else if (p[i] == '<') {
      in_tag = true;
    } else {
      *w++ = p[i];
    }
  }
  return static_cast<size_t>(w - start);
}

[[gnu::target("avx2")]] uint32_t equal_32(const char* p, char c) {
  const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))));
}

[[gnu::target("avx2")]] uint64_t equal_64(const char* p, char c) {
  return equal_32(p, c) | static_cast<uint64_t>(equal_32(p + 32, c)) << 32;
}

// Search from each stop: a "<" from the text, then a ">" from the tag.
[[gnu::target("avx2")]] size_t chained(const char* p, size_t n, char* w) {
  const char* const start = w;
  const char* const end = p + n;
  while (end - p >= 32) {
    const uint32_t lts = equal_32(p, '<');
    std::memcpy(w, p, 32);
    if (lts == 0) {
      p += 32;
      w += 32;
      continue;
    }
    const int run = std::countr_zero(lts);
    w += run;
    p += run + 1;
    for (;;) {
      if (end - p < 32) {
        return static_cast<size_t>(w - start) + reference(p, static_cast<size_t>(end - p), w, true);
      }
      if (const uint32_t gts = equal_32(p, '>')) {
        p += std::countr_zero(gts) + 1;
        break;
      }
      p += 32;
    }
  }
  return static_cast<size_t>(w - start) + reference(p, static_cast<size_t>(end - p), w);
}

// The text bytes of a block as a mask, given whether it begins in a tag;
// sets that for the next block.
uint64_t text_of_block(uint64_t lts, uint64_t gts, bool& in_tag) {
  uint64_t text = 0;
  unsigned at = 0;
  while (at < kBlock) {
    const uint64_t from = ~uint64_t{0} << at;
    if (in_tag) {
      const uint64_t close = gts & from;
      if (close == 0) break;
      at = static_cast<unsigned>(std::countr_zero(close)) + 1;
      in_tag = false;
    } else {
      const uint64_t open = lts & from;
      if (open == 0) {
        text |= from;
        break;
      }
      const auto lt = static_cast<unsigned>(std::countr_zero(open));
      text |= from & ~(~uint64_t{0} << lt);
      at = lt + 1;
      in_tag = true;
    }
  }
  return text;
}

// Masks of each aligned block taken once; the text bytes packed eight at a
// time.
[[gnu::target("avx2,bmi2")]] size_t blocks(const char* p, size_t n, char* w) {
  const char* const start = w;
  bool in_tag = false;
  size_t i = 0;
  for (; n - i >= kBlock; i += kBlock) {
    const uint64_t text = text_of_block(equal_64(p + i, '<'), equal_64(p + i, '>'), in_tag);
    for (size_t k = 0; k < kBlock; k += 8) {
      uint64_t word = 0;
      std::memcpy(&word, p + i + k, sizeof word);
      const uint64_t keep = (text >> k) & 0xff;
      const uint64_t packed = _pext_u64(word, _pdep_u64(keep, 0x0101010101010101) * 0xff);
      std::memcpy(w, &packed, sizeof packed);
      w += std::popcount(keep);
    }
  }
  return static_cast<size_t>(w - start) + reference(p + i, n - i, w, in_tag);
}

// Seconds of the fastest of kRuns runs of `scan`.
template <class Scan>
double fastest(Scan scan) {
  double best = 1e30;
  for (int run = 0; run < kRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    scan();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  if (__builtin_cpu_supports("avx2") == 0 || __builtin_cpu_supports("bmi2") == 0) {
    std::puts("scan_shapes: this processor has no AVX2 or BMI2; nothing to measure");
    return 0;
  }
  std::puts("| Document | chained, ns/tag | blocks, ns/tag | engine, ns/tag |");
  std::puts("|---|---|---|---|");
  for (const bool with_words : {false, true}) {
    size_t tags = 0;
    const std::string doc = document(with_words, &tags);
    std::vector<char> want(doc.size() + kBlock);
    std::vector<char> got(doc.size() + kBlock);
    const size_t length = reference(doc.data(), doc.size(), want.data());
    for (const auto scan : {&chained, &blocks}) {
      if (scan(doc.data(), doc.size(), got.data()) != length ||
          std::memcmp(got.data(), want.data(), length) != 0) {
        std::fputs("scan_shapes: a scanner differs from the reference\n", stderr);
        return 1;
      }
    }
    size_t sink = 0;
    const double chained_s = fastest([&] { sink += chained(doc.data(), doc.size(), got.data()); });
    const double blocks_s = fastest([&] { sink += blocks(doc.data(), doc.size(), got.data()); });
    const brindlex::Text text(doc);
    const double engine_s =
        fastest([&] { sink += static_cast<size_t>(brindlex::strip_markup(text).text.length()); });
    const auto per_tag = [&](double seconds) { return seconds / static_cast<double>(tags) * 1e9; };
    std::printf("| %s | %.1f | %.1f | %.1f |\n", with_words ? "tag, word, tag..." : "tags only",
                per_tag(chained_s), per_tag(blocks_s), per_tag(engine_s));
    if (sink == 0) std::puts("(nothing)");
  }
  return 0;
}
