// SPDX-License-Identifier: MIT
// The POSIX search's wildcard rule over bytes, and UTF-8 sequence lengths.
// Pure: no system call, so tests and fuzz targets use it directly.
#include "io/name_match.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "io/io.h"

namespace brindlex::io {
namespace {

constexpr char kAnyRun = '*';
constexpr char kAnyOne = '?';
constexpr std::string_view kAnyExtension = ".*";
// The longest name a directory entry holds (NAME_MAX), and the matcher's
// rows for a name that long.
constexpr size_t kStackNameBytes = 255;
constexpr size_t kStackRowBytes = 3 * kStackNameBytes + 2;

bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0) == 0x80; }

// One character for the matcher, from `at` on: a well-formed UTF-8 sequence,
// or a single byte.
size_t character_length(std::string_view bytes, size_t at) noexcept {
  const size_t length = utf8_sequence_length(bytes, at);
  return length == 0 ? 1 : length;
}

// The set of name positions the pattern read so far can have reached, one
// pattern item at a time. Characters are taken from wherever a position
// stands, so a lone byte of the pattern matches that one byte of the name
// and what follows it in the name is then read on its own ("\xC3?" matches
// "\xC3\xA9": "?" takes the lone "\xA9"). The work is at most name length
// times pattern length, whatever the stars.
// The rows are on the stack for a name of up to kStackNameBytes bytes,
// which every name a directory lists is, since the search asks this of each
// entry; only a longer one (tests, fuzzers) takes them from the heap.
bool match_positions(std::string_view name, std::string_view pattern) {
  const size_t n = name.size();
  const size_t rows = 3 * n + 2;  // step (n), reached and following (n + 1 each)
  std::array<unsigned char, kStackRowBytes> local;
  std::vector<unsigned char> heap;
  unsigned char* base = local.data();
  if (rows > local.size()) {
    heap.resize(rows);
    base = heap.data();
  }
  const std::span<unsigned char> step(base, n);
  std::span<unsigned char> reached(base + n, n + 1);
  std::span<unsigned char> following(base + 2 * n + 1, n + 1);
  for (size_t i = 0; i < n; ++i) step[i] = static_cast<unsigned char>(character_length(name, i));
  std::fill(reached.begin(), reached.end(), 0);
  reached[0] = 1;
  size_t p = 0;
  while (p < pattern.size()) {
    if (pattern[p] == kAnyRun) {
      while (p < pattern.size() && pattern[p] == kAnyRun) ++p;
      // Positions only move forward, so one pass closes the set.
      for (size_t i = 0; i < n; ++i) {
        if (reached[i]) reached[i + step[i]] = 1;
      }
      continue;
    }
    std::fill(following.begin(), following.end(), 0);
    bool any = false;
    if (pattern[p] == kAnyOne) {
      for (size_t i = 0; i < n; ++i) {
        if (reached[i]) following[i + step[i]] = any = true;
      }
      ++p;
    } else {
      const size_t length = character_length(pattern, p);
      for (size_t i = 0; i + length <= n; ++i) {
        if (reached[i] && std::memcmp(name.data() + i, pattern.data() + p, length) == 0) {
          following[i + length] = any = true;
        }
      }
      p += length;
    }
    if (!any) return false;
    std::swap(reached, following);
  }
  return reached[n] != 0;
}

}  // namespace

size_t utf8_sequence_length(std::string_view bytes, size_t at) noexcept {
  assert(at < bytes.size());
  const unsigned char lead = static_cast<unsigned char>(bytes[at]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_min = 0xA0;  // overlong
    if (lead == 0xED) second_max = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_min = 0x90;  // overlong
    if (lead == 0xF4) second_max = 0x8F;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1 or F5..FF
  }
  if (bytes.size() - at < length) return 0;
  const unsigned char second = static_cast<unsigned char>(bytes[at + 1]);
  if (second < second_min || second > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!is_continuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
  }
  return length;
}

bool name_matches(std::string_view name, std::string_view pattern) {
  if (match_positions(name, pattern)) return true;
  return pattern.ends_with(kAnyExtension) && name.find('.') == std::string_view::npos &&
         match_positions(name, pattern.substr(0, pattern.size() - kAnyExtension.size()));
}

}  // namespace brindlex::io
