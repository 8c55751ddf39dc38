// The eleven named entities, for decode_entities and the fused pass.
#ifndef BRINDLEX_STRIP_ENTITIES_H
#define BRINDLEX_STRIP_ENTITIES_H

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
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

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_ENTITIES_H
