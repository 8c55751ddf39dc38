// SPDX-License-Identifier: MIT
// The eleven named entities, for decode_entities and the fused pass.
#ifndef BRINDLEX_STRIP_ENTITIES_H
#define BRINDLEX_STRIP_ENTITIES_H

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "strip/stage_common.h"

namespace brindlex::stages {

// The eleven named entities and what they stand for.
constexpr Rewrite kEntities[] = {
    {"&nbsp;", " "},   {"&gt;", ">"},     {"&lt;", "<"},    {"&quot;", "\""},
    {"&apos;", "'"},   {"&mdash;", "--"}, {"&lsquo;", "`"}, {"&rsquo;", "'"},
    {"&ldquo;", "\""}, {"&rdquo;", "\""}, {"&amp;", "&"},
};

// The longest entity name: what a machine must hold while a name may still
// complete.
inline constexpr size_t kLongestEntity = longest_match(kEntities);

// For each byte, the rows of kEntities whose name has it second (after the
// "&"), as bits: the quick filter of leading_entity.
static_assert(std::size(kEntities) <= 16, "a row set must fit in 16 bits");
inline constexpr auto kEntityRowsBySecondByte = [] {
  std::array<uint16_t, 256> rows{};
  for (size_t i = 0; i < std::size(kEntities); ++i) {
    rows[static_cast<unsigned char>(kEntities[i].match[1])] |= static_cast<uint16_t>(1u << i);
  }
  return rows;
}();

// Whether `bytes` (starting with "&") begin with one of kEntities (then
// `*row` names it), are the start of one (kMore), or neither.
inline Prefix leading_entity(std::string_view bytes, size_t* row) {
  assert(!bytes.empty() && bytes[0] == '&');
  if (bytes.size() < 2) return Prefix::kMore;
  bool more = false;
  for (unsigned rows = kEntityRowsBySecondByte[static_cast<unsigned char>(bytes[1])]; rows != 0;
       rows &= rows - 1) {
    const size_t i = static_cast<size_t>(std::countr_zero(rows));
    const std::string_view name = kEntities[i].match;
    const size_t n = name.size() < bytes.size() ? name.size() : bytes.size();
    size_t same = 2;
    while (same < n && name[same] == bytes[same]) ++same;
    if (same < n) continue;
    if (n == name.size()) {
      *row = i;
      return Prefix::kYes;
    }
    more = true;
  }
  return more ? Prefix::kMore : Prefix::kNo;
}

// The eight bytes at p as one word, the first byte lowest.
inline uint64_t load_word(const char* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t word = 0;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  unsigned char bytes[8];
  std::memcpy(bytes, p, sizeof bytes);
  uint64_t word = 0;
  for (size_t i = 0; i < sizeof bytes; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

// Each name of kEntities as a word (first byte lowest) and the mask of its
// bytes, for leading_entity_word.
struct EntityWords {
  uint64_t word[std::size(kEntities)]{};
  uint64_t mask[std::size(kEntities)]{};
};
static_assert(kLongestEntity < 8, "a name and the byte after it fit in a word");
inline constexpr EntityWords kEntityWords = [] {
  EntityWords t;
  for (size_t i = 0; i < std::size(kEntities); ++i) {
    const std::string_view name = kEntities[i].match;
    for (size_t j = 0; j < name.size(); ++j) {
      t.word[i] |= uint64_t{static_cast<unsigned char>(name[j])} << (8 * j);
      t.mask[i] |= uint64_t{0xff} << (8 * j);
    }
  }
  return t;
}();

// leading_entity for the eight bytes at an "&" (all readable) of text that
// holds no "<", where they always tell: whether they begin an entity, and then
// which (`*row`).
inline bool entity_in_kept_text(uint64_t word, size_t* row) {
  for (unsigned rows = kEntityRowsBySecondByte[(word >> 8) & 0xff]; rows != 0; rows &= rows - 1) {
    const size_t i = static_cast<size_t>(std::countr_zero(rows));
    if ((word & kEntityWords.mask[i]) == kEntityWords.word[i]) {
      *row = i;
      return true;
    }
  }
  return false;
}

// leading_entity for the common case, decided from the eight bytes at an
// "&" (all readable): kYes with `*row`, kNo, or kMore when the word does not
// settle it because a "<" (where markup may break the name) comes before
// the longest name could end. Then leading_entity must look at the bytes up
// to the "<".
inline Prefix leading_entity_word(uint64_t word, size_t* row) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t lt = word ^ (kOnes * '<');
  // The high bit of each byte that is "<", exact up to the first one.
  const uint64_t lt_bytes = (lt - kOnes) & ~lt & kHighs;
  constexpr uint64_t kNameBytes = (uint64_t{1} << (8 * kLongestEntity)) - 1;
  if ((lt_bytes & kNameBytes) != 0) return Prefix::kMore;
  return entity_in_kept_text(word, row) ? Prefix::kYes : Prefix::kNo;
}

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_ENTITIES_H
