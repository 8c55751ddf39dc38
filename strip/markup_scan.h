// SPDX-License-Identifier: MIT
// The scan of tags and comments (scan_markup) and the block-tag prefixes
// that insert_block_breaks and the fused pass recognise after a "<".
#ifndef BRINDLEX_STRIP_MARKUP_SCAN_H
#define BRINDLEX_STRIP_MARKUP_SCAN_H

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

// What follows the "<" of an end tag.
inline constexpr char kEndTagMark = '/';

// Block-level tag prefixes, each given a line break in front of it.
constexpr Rewrite kBlockBreaks[] = {
    {"<p", "\r\n<p"},       {"<P", "\r\n<P"},       {"</p", "\r\n</p"},   {"</P", "\r\n</P"},
    {"<br", "\r\n<br"},     {"<BR", "\r\n<BR"},     {"<div", "\r\n<div"}, {"<DIV", "\r\n<DIV"},
    {"</div", "\r\n</div"}, {"</DIV", "\r\n</DIV"}, {"<t", "\r\n<t"},     {"<T", "\r\n<T"},
    {"</t", "\r\n</t"},     {"</T", "\r\n</T"},
};

// The bytes after a "<" that decide a block-tag prefix.
inline constexpr size_t kBlockPrefixDecider = longest_match(kBlockBreaks) - 1;

// Whether `rest` continues with `tail`, as far as the bytes go.
inline Prefix continues(const char* rest, size_t count, std::string_view tail) {
  const size_t n = count < tail.size() ? count : tail.size();
  for (size_t i = 0; i < n; ++i) {  // a tail is a byte or two: no call
    if (rest[i] != tail[i]) return Prefix::kNo;
  }
  return n == tail.size() ? Prefix::kYes : Prefix::kMore;
}

// The block-tag prefixes as lookup tables, built from kBlockBreaks: for the
// byte after "<", and for the byte after "</", which row's remaining bytes
// (its tail) must follow. Each lead byte has one tail at most, and "/" only
// ever leads to the second table.
struct BlockPrefixTables {
  static constexpr unsigned char kNone = 0xff;
  static constexpr unsigned char kSlash = 0xfe;
  std::string_view tails[std::size(kBlockBreaks)]{};
  size_t tail_count = 0;
  unsigned char after_lt[256]{};
  unsigned char after_slash[256]{};
};

inline constexpr BlockPrefixTables kBlockPrefixTables = [] {
  BlockPrefixTables t;
  for (unsigned char& lead : t.after_lt) lead = BlockPrefixTables::kNone;
  for (unsigned char& lead : t.after_slash) lead = BlockPrefixTables::kNone;
  t.after_lt[static_cast<unsigned char>(kEndTagMark)] = BlockPrefixTables::kSlash;
  for (const Rewrite& row : kBlockBreaks) {
    std::string_view rest = row.match.substr(1);  // after the "<"
    unsigned char* table = t.after_lt;
    if (rest.front() == kEndTagMark) {
      rest.remove_prefix(1);
      table = t.after_slash;
    }
    // A lead byte of its own (not "/"), with one tail.
    unsigned char& lead = table[static_cast<unsigned char>(rest.front())];
    const std::string_view tail = rest.substr(1);
    if (lead == BlockPrefixTables::kSlash) throw "a block tag's lead byte is /";
    if (lead != BlockPrefixTables::kNone) {
      if (t.tails[lead] != tail) throw "two block tags share a lead byte";
      continue;
    }
    size_t id = 0;
    while (id < t.tail_count && t.tails[id] != tail) ++id;
    if (id == t.tail_count) t.tails[t.tail_count++] = tail;
    lead = static_cast<unsigned char>(id);
  }
  return t;
}();
static_assert(std::size(kBlockBreaks) < BlockPrefixTables::kSlash);

// Whether the bytes after a "<" make it one of the block-tag prefixes of
// kBlockBreaks: "<p" "<P" "<t" "<T" "<br" "<BR" "<div" "<DIV", and the same
// after "</" but for br. Two table lookups decide most tags.
BRINDLEX_ALWAYS_INLINE Prefix block_prefix(const char* after, size_t count) {
  const BlockPrefixTables& t = kBlockPrefixTables;
  if (count == 0) return Prefix::kMore;
  unsigned char lead = t.after_lt[static_cast<unsigned char>(after[0])];
  size_t used = 1;
  if (lead == BlockPrefixTables::kSlash) {
    if (count == 1) return Prefix::kMore;
    lead = t.after_slash[static_cast<unsigned char>(after[1])];
    used = 2;
  }
  if (lead == BlockPrefixTables::kNone) return Prefix::kNo;
  return continues(after + used, count - used, t.tails[lead]);
}

// Each tail of kBlockPrefixTables as the two bytes that follow its lead,
// masked to the tail's length, by lead: is_block_prefix's word compare. A
// lead that is no tag's (kNone) has a word its mask can never give.
struct BlockTailWords {
  uint16_t word[256]{};
  uint16_t mask[256]{};
};
inline constexpr BlockTailWords kBlockTailWords = [] {
  BlockTailWords words;
  for (uint16_t& word : words.word) word = 1;  // mask 0: never matched
  for (size_t id = 0; id < kBlockPrefixTables.tail_count; ++id) {
    const std::string_view tail = kBlockPrefixTables.tails[id];
    if (tail.size() > sizeof(uint16_t)) throw "a block tag's tail is longer than two bytes";
    std::array<unsigned char, 2> bytes{};
    std::array<unsigned char, 2> mask{};
    for (size_t i = 0; i < tail.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(tail[i]);
      mask[i] = 0xff;
    }
    words.word[id] = std::bit_cast<uint16_t>(bytes);
    words.mask[id] = std::bit_cast<uint16_t>(mask);
  }
  return words;
}();
static_assert(kBlockPrefixDecider >= 1 + 1 + sizeof(uint16_t), "the word compare reads that far");

// What opens a comment; the scanner's modes kOpened to kOpenedDash stand
// between its bytes.
inline constexpr std::string_view kCommentOpen = "<!--";

// The bytes after a "<" worth a closer look, as V::follow_sets takes them:
// first the lead bytes of the block-tag prefixes (the second table's after
// kEndTagMark) and the byte after the "<" of kCommentOpen. A "<" whose next
// bytes fall in neither opens no comment and no block-tag prefix.
inline constexpr NibbleSets kTagFollowers = [] {
  std::array<std::array<bool, 256>, 2> member{};
  for (unsigned x = 0; x < 256; ++x) {
    member[0][x] = kBlockPrefixTables.after_lt[x] < BlockPrefixTables::kSlash;
    member[1][x] = kBlockPrefixTables.after_slash[x] < BlockPrefixTables::kSlash;
  }
  member[0][static_cast<unsigned char>(kCommentOpen[1])] = true;
  return make_nibble_sets(member);
}();

// block_prefix for bytes that always tell: the kBlockPrefixDecider bytes
// after a "<", all readable. The common case, with no count to check.
BRINDLEX_ALWAYS_INLINE bool is_block_prefix(const char* after) {
  const BlockPrefixTables& t = kBlockPrefixTables;
  // Both lookups are made and the tail compared as one masked word, so that
  // the answer, which varies from tag to tag, takes no branch to reach.
  const unsigned char first = t.after_lt[static_cast<unsigned char>(after[0])];
  const unsigned char second = t.after_slash[static_cast<unsigned char>(after[1])];
  const bool slash = first == BlockPrefixTables::kSlash;
  const unsigned char lead = slash ? second : first;
  uint16_t rest = 0;
  std::memcpy(&rest, after + 1 + static_cast<size_t>(slash), sizeof rest);
  return (rest & kBlockTailWords.mask[lead]) == kBlockTailWords.word[lead];
}

// Inside a comment: the byte just past the ">" that closes it, or null when
// [p, end) does not close it. `dashes` carries the dashes directly before p
// (at most 2) in and the dashes at the end out.
template <class V>
const char* comment_end(const char* p, const char* const end, int& dashes) {
  for (;;) {
    const char* const q = find_byte<V>(p, end, '>');
    const char* const stop = q == nullptr ? end : q;
    int before = 0;  // dashes directly before `stop`, with those carried in
    while (before < 2 && stop - before > p && stop[-before - 1] == '-') ++before;
    if (before < 2 && stop - before == p) before += dashes;
    if (q == nullptr) {
      dashes = before < 2 ? before : 2;
      return nullptr;
    }
    if (before >= 2) return q + 1;
    dashes = 0;
    p = q + 1;
  }
}

// Where the scanner stands among the markup constructs. The lookahead of
// the rules ("<!--" after a "<", "-->" in a comment) is carried as extra
// modes and a dash count instead, so the scanner never needs bytes it has
// not been given yet.
enum class ScanMode { kText, kOpened, kOpenedBang, kOpenedDash, kTag, kQuote, kComment };

struct ScanPosition {
  ScanMode mode = ScanMode::kText;
  int dashes = 0;  // in a comment: dashes directly before the next byte, at most 2
};

// Moves through markup (every mode but text) until text resumes or the bytes
// run out; returns where it stopped. A tag runs from "<" to the next ">"
// outside a double-quoted value; a comment from "<!--" to the first "-->"
// whose first dash comes after the "<", so the opening marker's own dashes
// count towards it.
template <class V>
const char* skip_markup(ScanPosition& at, const char* p, const char* const end) {
  while (p < end) {
    switch (at.mode) {
      case ScanMode::kText:
        return p;
      case ScanMode::kOpened:  // "<" seen: a comment if "!--" follows
        if (*p == '!') {
          at.mode = ScanMode::kOpenedBang;
          ++p;
        } else {
          at.mode = ScanMode::kTag;  // this byte is tag content: look again
        }
        break;
      case ScanMode::kOpenedBang:
        if (*p == '-') {
          at.mode = ScanMode::kOpenedDash;
          ++p;
        } else {
          at.mode = ScanMode::kTag;
        }
        break;
      case ScanMode::kOpenedDash:
        if (*p == '-') {
          at.mode = ScanMode::kComment;
          at.dashes = 2;
          ++p;
        } else {
          at.mode = ScanMode::kTag;
        }
        break;
      case ScanMode::kTag:
      case ScanMode::kQuote: {
        bool in_quote = at.mode == ScanMode::kQuote;
        if (const char* q = tag_end<V>(p, end, in_quote)) {
          at.mode = ScanMode::kText;
          return q;
        }
        at.mode = in_quote ? ScanMode::kQuote : ScanMode::kTag;
        return end;
      }
      case ScanMode::kComment:
        if (const char* q = comment_end<V>(p, end, at.dashes)) {
          at.mode = ScanMode::kText;
          p = q;
        } else {
          p = end;
        }
        break;
    }
  }
  return p;
}

// Drops tags and comments and keeps every other byte.
template <class Next>
class MarkupScanner {
 public:
  explicit MarkupScanner(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (at_.mode != ScanMode::kText) {
        p = skip_markup<BaselinePath>(at_, p, end);
        continue;
      }
      const char* q = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
      if (q == nullptr) {
        next_.feed(p, static_cast<size_t>(end - p));
        return;
      }
      next_.feed(p, static_cast<size_t>(q - p));
      at_.mode = ScanMode::kOpened;
      p = q + 1;
    }
  }
  void finish() { next_.finish(); }

 private:
  Next& next_;
  ScanPosition at_;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_MARKUP_SCAN_H
