// SPDX-License-Identifier: MIT
// The fused pass of strip_markup, for the engine's own sources and tests.
#ifndef BRINDLEX_STRIP_TEXT_PASS_H
#define BRINDLEX_STRIP_TEXT_PASS_H

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "strip/entities.h"
#include "strip/markup_scan.h"
#include "strip/stage_common.h"
#include "strip/vector_scan.h"

namespace brindlex::stages {

// The sum a + b + carry_in; returns the carry out.
BRINDLEX_ALWAYS_INLINE bool add_with_carry(uint64_t a, uint64_t b, bool carry_in, uint64_t* sum) {
#if defined(__GNUC__) || defined(__clang__)
  unsigned long long s = 0;
  const bool first = __builtin_uaddll_overflow(a, b, &s);
  const bool second = __builtin_uaddll_overflow(s, uint64_t{carry_in}, &s);
  *sum = s;
  return first || second;
#else
  const uint64_t s = a + b;
  const uint64_t t = s + uint64_t{carry_in};
  *sum = t;
  return s < a || t < s;
#endif
}

// normalize_line_breaks, insert_block_breaks, scan_markup, collapse_spaces,
// trim_line_spaces, limit_blank_lines and decode_entities as one machine.
// It gives the text of those stages run one after the other because:
// - Line ends. Each line end (CR LF, lone CR, lone LF) is one line break;
//   in markup every line-end byte is ignored either way. The LF of a CR LF
//   is dropped as the bytes are scanned (a CR and the byte after it always
//   stand both in text or both in markup), so that in the kept text every
//   CR and every LF is one line break.
// - Block breaks. A CR LF put before a block-tag prefix only reaches the
//   text when its "<" stands in text: in a tag or a comment it is dropped,
//   and it can neither make nor break a marker there. The prefix's bytes are
//   all tag content, so the break can be added once the prefix is known.
// - Tidying. Spaces and line breaks are held as counts until the next other
//   byte decides what they become: a run of spaces with no break next to it
//   is one space, spaces next to a break vanish, a run of breaks is at most
//   kMostLineBreaks.
// - Entities. They hold no space or line break, and the tidying never joins
//   two bytes it kept apart, so decoding the kept text between separators
//   as it comes (across tags, which the scanner does join) is decoding
//   last. A decoded space is written as it is, untidied.
//
// It runs in two steps over each chunk of the input. The scan keeps the
// bytes outside markup, without the LF of each CR LF, in a buffer, with the
// places of the block breaks beside it; the tidying then turns that kept
// text into the result. The scan works a 64-byte block at a time: it takes
// masks of "<", ">", the quote, CR and LF, finds the bytes inside tags
// from a sum over them, and gathers the kept bytes in one step. Blocks in
// or opening a comment, and the last bytes of a feed, go through the
// scanner's per-stop walk instead.
// `V` is the vector path it takes.
template <class V>
class TextPass {
 public:
  explicit TextPass(TextBuilder& out) : out_(out), kept_(std::make_unique_for_overwrite<Kept>()) {}

  // Takes the bytes a chunk at a time: the kept text of one chunk stays in
  // the caches on its way to the result, and the room asked of the builder
  // stays near what is written. A chunk gives the same bytes as the whole,
  // as a split feed does.
  void feed(const char* p, size_t count) {
    while (count > kChunk) {
      feed_chunk(p, kChunk);
      p += kChunk;
      count -= kChunk;
    }
    feed_chunk(p, count);
  }

  // Bytes were cut out here: a CR before and an LF after are two line ends.
  void cut() { after_cr_ = false; }

  void finish() {
    deciding_ = false;  // a prefix cut short by the end is no prefix
    char* w = out_.room(kSlack);
    w = flush_entity(w);
    out_.commit(put_held_separators(w));
  }

 private:
  static constexpr size_t kChunk = kPassChunk;
  // The bytes a block looks at past its own: the rest of "<!--" and the
  // bytes that decide a block-tag prefix, after a "<" in its last byte.
  static constexpr size_t kLookahead = kBlockPrefixDecider > kCommentOpen.size() - 1
                                           ? kBlockPrefixDecider
                                           : kCommentOpen.size() - 1;
  static_assert(kLookahead >= 2, "V::follow_sets reads two bytes past the block");
  // How often a block is computed again for quotes that stand in text,
  // when a "<" in a quoted value keeps the quotes' classes from settling
  // it, before the per-stop walk takes it instead. A round costs a few
  // dozen instructions and the walk of a block of tags a thousand or more;
  // a block of nothing but such tags and quoted runs of text pays every
  // round before its walk.
  static constexpr int kMostRounds = 8;

  // A chunk's kept text and the places of its block breaks, left unwritten
  // until the scan writes them: a small document should not pay for
  // clearing them. A break needs a "<" in text, and a tag holds at least
  // one more byte: at most one break per two bytes, and one decided at the
  // chunk's start.
  struct Kept {
    // A block's compaction may write kBlockBytes past the kept text, and
    // the tidying's copy_piece reads less than kBlockBytes past it.
    char bytes[kChunk + kBlockBytes];
    uint32_t breaks[kChunk / 2 + 2];
  };
  static_assert(kChunk <= UINT32_MAX);

  void feed_chunk(const char* p, size_t count) {
    if (count == 0) return;
    const char* const end = p + count;
    kept_end_ = kept_->bytes;
    break_count_ = 0;
    if (deciding_) decide_more(p, end);
    while (p < end) {
      const bool open_tag = at_.mode == ScanMode::kTag || at_.mode == ScanMode::kQuote;
      if (at_.mode != ScanMode::kText && !open_tag) {  // a comment, or "<" "<!" "<!-"
        after_cr_ = false;
        p = skip_markup<V>(at_, p, end);
        // Comments one after the other are taken here, each without a
        // block computed for the nothing between them.
        while (at_.mode == ScanMode::kText && static_cast<size_t>(end - p) >= kCommentOpen.size() &&
               std::memcmp(p, kCommentOpen.data(), kCommentOpen.size()) == 0) {
          at_.mode = ScanMode::kComment;
          at_.dashes = static_cast<int>(kCommentOpen.size()) - 2;
          p = skip_markup<V>(at_, p + kCommentOpen.size(), end);
        }
      } else if (static_cast<size_t>(end - p) >= kBlockBytes + kLookahead) {
        p = blocks(p, end);
      } else {
        p = walk(p, end, end);
      }
    }
    tidy(count);
  }

  // Room beyond twice the input: the held line breaks, a held entity, and
  // the overshoot of one vector store or one block's compaction.
  static constexpr size_t kSlack =
      kMostLineBreaks * kLineBreak.size() + kLongestEntity + kBlockBytes;
  static_assert(V::kWidth <= kWidestStep && kWidestStep <= kBlockBytes);
  // What a run of the most line breaks becomes: written whole, and only
  // as much of it kept as a run asks.
  static constexpr std::string_view kTwoLineBreaks = "\r\n\r\n";
  static_assert(kTwoLineBreaks.size() == kMostLineBreaks * kLineBreak.size());

  // ------------------------------------------------------------ the scan

  // Appends a kept byte; the LF of a CR LF is not kept.
  void keep_byte(char c) {
    if (c == kLf && after_cr_) {
      after_cr_ = false;
      return;
    }
    *kept_end_++ = c;
    after_cr_ = c == kCr;
  }

  // The place of a block break: before the next kept byte.
  void add_block_break() {
    assert(break_count_ < std::size(kept_->breaks));
    kept_->breaks[break_count_++] = static_cast<uint32_t>(kept_end_ - kept_->bytes);
  }

  // Blocks of kBlockBytes from p, in text or in a tag, while the lookahead
  // after a block stays readable; returns where the scan goes on: past the
  // last block, at a comment that opens in one, or at a block that only the
  // per-stop walk can scan. The state lives in locals through the loop, out of reach
  // of the stores of kept bytes, which the compiler must assume could alias
  // it.
  //
  // With a mask of the quotes that stand in tags, the ">"s that close tags
  // are those outside quoted values (the quotes' prefix XOR, with the
  // quote carried in). Adding the "<" mask to the complement of the
  // closers then carries from each "<" in text through to its closer: the
  // carries are the tags' bytes, and the carry out of the block says
  // whether a tag goes on into the next. A "<" inside a tag only carries on.
  //
  // Which quotes stand in tags is what is being found, so a block is first
  // computed with every quote. Where the result puts one outside a tag, the
  // block is computed by the quotes' classes (see settle_by_class), which
  // takes quotes in text as they come; where a "<" in a quoted value keeps
  // that from settling it, it goes by rounds: everything up to the first
  // quote outside a tag was right, and that quote stands in text, as do the
  // quotes after it up to the next "<". Those are dropped and the block
  // computed again: each round settles at least one run of text.
  const char* blocks(const char* p, const char* const end) {
    bool in_tag = at_.mode != ScanMode::kText;
    bool in_quote_at_end = at_.mode == ScanMode::kQuote;
    bool after_cr = after_cr_;
    char* kept = kept_end_;
    uint32_t* breaks = kept_->breaks + break_count_;
    const char* stop = nullptr;  // where a comment or the walk takes over
    bool comment = false;        // stop is the "<" of a comment
    for (; static_cast<size_t>(end - p) >= kBlockBytes + kLookahead; p += kBlockBytes) {
      const BlockMasks m = V::block_masks(p);
      constexpr unsigned kLast = kBlockBytes - 1;
      // A block wholly in text or wholly in a tag settles without the sum.
      if (!in_tag && m.lt == 0) {
        const uint64_t line_ends = m.lf & ((m.cr << 1) | uint64_t{after_cr});
        kept = V::compact(p, ~line_ends, kept);
        after_cr = (m.cr >> kLast) != 0;
        continue;
      }
      if (in_tag && (m.gt | m.quote) == 0) {
        after_cr = false;
        continue;
      }
      const uint64_t quote_in = in_quote_at_end ? ~uint64_t{0} : 0;
      uint64_t quotes = m.quote;
      uint64_t carried = 0;   // the bytes of tags after their "<"
      uint64_t in_quote = 0;  // within the tags: inside a quoted value
      uint64_t tags = 0;
      bool carry_out = false;
      int round = 0;
      for (;; ++round) {
        in_quote = V::prefix_xor(quotes) ^ quote_in;
        const uint64_t not_closes = ~(m.gt & ~in_quote);
        uint64_t sum = 0;
        carry_out = add_with_carry(not_closes, m.lt, in_tag, &sum);
        carried = sum ^ not_closes ^ m.lt;
        tags = m.lt | carried;
        const uint64_t stray = quotes & ~tags;
        if (stray == 0 || round == kMostRounds) [[likely]] {
          break;
        }
        if (round == 0 && settle_by_class(m, in_quote, in_tag, carried, in_quote, carry_out)) {
          tags = m.lt | carried;
          break;
        }
        const uint64_t first = stray & (0 - stray);
        const uint64_t later_lts = m.lt & ~(first | (first - 1));
        const uint64_t next_lt = later_lts & (0 - later_lts);
        quotes &= ~(next_lt - first);  // the run of text from the quote on
      }
      if (round == kMostRounds) [[unlikely]] {
        stop = p;  // the walk takes this block
        break;
      }
      const uint64_t line_ends = m.lf & ((m.cr << 1) | uint64_t{after_cr});
      uint64_t keep = ~tags & ~line_ends;
      // The "<"s in text open tags: each may open a comment, which ends the
      // block's computed part there, or be a block-tag prefix. Most tags of
      // a page can be neither, as the bytes after their "<" tell for the
      // whole block at once; the others are looked at one by one.
      uint64_t opens = m.lt & ~carried;
      if (opens != 0) opens &= V::follow_sets(p, kTagFollowers, kEndTagMark);
      for (; opens != 0; opens &= opens - 1) {
        const size_t at = static_cast<size_t>(std::countr_zero(opens));
        const char* const after = p + at + 1;
        const uint64_t before = (uint64_t{1} << at) - 1;
        if (after[0] == kCommentOpen[1] && after[1] == kCommentOpen[2] &&
            after[2] == kCommentOpen[3]) [[unlikely]] {
          keep &= before;
          stop = p + at;
          comment = true;
          break;
        }
        // A break is written in any case and counted only when it is one.
        assert(breaks < std::end(kept_->breaks));
        *breaks = static_cast<uint32_t>(kept - kept_->bytes) +
                  static_cast<uint32_t>(std::popcount(keep & before));
        breaks += is_block_prefix(after);
      }
      kept = V::compact(p, keep, kept);
      if (stop != nullptr) break;
      after_cr = ((m.cr & keep) >> kLast) != 0;
      in_tag = carry_out;
      in_quote_at_end = carry_out && (in_quote >> kLast) != 0;
    }
    kept_end_ = kept;
    break_count_ = static_cast<size_t>(breaks - kept_->breaks);
    if (comment) {
      // A comment opens here: the walk takes it on after its "<!--", whose
      // own dashes may close it ("<!-->").
      at_.mode = ScanMode::kComment;
      at_.dashes = static_cast<int>(kCommentOpen.size()) - 2;
      after_cr_ = false;
      return stop + kCommentOpen.size();
    }
    after_cr_ = after_cr;
    at_.mode = !in_tag ? ScanMode::kText : in_quote_at_end ? ScanMode::kQuote : ScanMode::kTag;
    if (stop != nullptr) return walk(stop, stop + kBlockBytes, end);
    return p;
  }

  // Settles a block whose quotes are not all in tags, by the parity of
  // every quote before each byte (`parity`, the block's prefix XOR of its
  // quotes with the quote carried in). A "<" in text opens a tag whose own
  // quotes are the ones after it, so the tag ends at the first ">" whose
  // parity is that of its "<": the quotes of text before it flip both
  // alike. The tags of each parity are then a sum apiece, as in the block
  // computed with every quote, and a tag carried in has parity 0. They are
  // the block's tags unless a "<" of one parity stands inside a tag of the
  // other, that is in one of its quoted values: then nothing is changed
  // and false returned. Otherwise `carried` gets the bytes of tags after
  // their "<", `in_quote` the bytes inside their quoted values, and
  // `carry_out` whether a tag goes on into the next block.
  static bool settle_by_class(const BlockMasks& m, const uint64_t parity, const bool in_tag,
                              uint64_t& carried, uint64_t& in_quote, bool& carry_out) {
    const uint64_t not_closes[2] = {~(m.gt & ~parity), ~(m.gt & parity)};
    const uint64_t opens[2] = {m.lt & ~parity, m.lt & parity};
    uint64_t sums[2] = {0, 0};
    const bool carry_even = add_with_carry(not_closes[0], opens[0], in_tag, &sums[0]);
    const bool carry_odd = add_with_carry(not_closes[1], opens[1], false, &sums[1]);
    const uint64_t even = sums[0] ^ not_closes[0] ^ opens[0];
    const uint64_t odd = sums[1] ^ not_closes[1] ^ opens[1];
    if (((opens[1] & even) | (opens[0] & odd)) != 0) return false;
    // No tag of one parity holds a "<" of the other, so none holds another
    // tag's bytes either, and at most one of them goes on past the block.
    assert((even & odd) == 0 && !(carry_even && carry_odd));
    carried = even | odd;
    in_quote = (even & parity) | (odd & ~parity);
    carry_out = carry_even || carry_odd;
    return true;
  }

  // The per-stop walk from p up to `stop` (at most `end`, the end of the
  // bytes at hand, which the prefix decision may look up to): text a byte
  // at a time, markup by the scanner's searches, which stop at `stop`.
  // Returns where it stopped: `stop`, or past markup that ends before it.
  const char* walk(const char* p, const char* const stop, const char* const end) {
    while (p < stop) {
      if (at_.mode != ScanMode::kText) {
        after_cr_ = false;
        p = skip_markup<V>(at_, p, stop);
        continue;
      }
      while (p < stop && *p != '<') keep_byte(*p++);
      if (p == stop) break;
      ++p;  // a "<" in text
      after_cr_ = false;
      at_.mode = ScanMode::kOpened;
      decide(p, end);
    }
    return p;
  }

  // A "<" in text was just passed: decide whether it begins a block-tag
  // prefix on the bytes at hand, or hold them until more arrive.
  void decide(const char* p, const char* const end) {
    // Only the end of a feed leaves a prefix undecided, and the next feed
    // decides it before it reaches another "<".
    assert(!deciding_);
    if (static_cast<size_t>(end - p) >= kBlockPrefixDecider) [[likely]] {
      if (is_block_prefix(p)) add_block_break();
      return;
    }
    const size_t have = static_cast<size_t>(end - p) < sizeof prefix_ ? static_cast<size_t>(end - p)
                                                                      : sizeof prefix_;
    const Prefix prefix = block_prefix(p, have);
    if (prefix == Prefix::kYes) add_block_break();
    deciding_ = prefix == Prefix::kMore;
    if (deciding_) {
      std::memcpy(prefix_, p, have);
      prefix_size_ = have;
    }
  }

  void decide_more(const char* p, const char* const end) {
    const size_t room = sizeof prefix_ - prefix_size_;
    const size_t take = static_cast<size_t>(end - p) < room ? static_cast<size_t>(end - p) : room;
    std::memcpy(prefix_ + prefix_size_, p, take);
    prefix_size_ += take;
    const Prefix prefix = block_prefix(prefix_, prefix_size_);
    if (prefix == Prefix::kYes) add_block_break();
    deciding_ = prefix == Prefix::kMore;
  }

  // ------------------------------------------------------------ the tidying

  enum ByteClass : unsigned char { kOther, kIsSeparator, kIsAmp };
  static constexpr auto kByteClass = [] {
    std::array<ByteClass, 256> table{};
    table[' '] = kIsSeparator;
    table['\r'] = kIsSeparator;
    table['\n'] = kIsSeparator;
    table['&'] = kIsAmp;
    return table;
  }();
  static ByteClass byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

  // The chunk's kept text, `count` bytes of input, into the result, with
  // its block breaks in their places.
  void tidy(size_t count) {
    // A kept byte becomes at most two (a line end becomes CR LF), and a
    // block break comes of at least two input bytes that are not kept.
    char* w = out_.room(2 * count + kSlack);
    const char* p = kept_->bytes;
    size_t next = 0;  // the first block break not yet taken
    if (entity_size_ != 0) {
      // An entity held from the chunk before is settled first, a byte at a
      // time, up to the first break at most.
      p = resume_entity(p, break_count_ != 0 ? kept_->bytes + kept_->breaks[0] : kept_end_, w);
    }
    if (entity_size_ == 0) p = tidy_blocks(p, next, w);
    for (; next < break_count_; ++next) {
      const char* const at = kept_->bytes + kept_->breaks[next];
      p = tidy_run(p, at, w);
      w = flush_entity(w);  // the break ends an entity
      add_break();
    }
    tidy_run(p, kept_end_, w);
    out_.commit(w);
  }

  // The kept text from p on, kBlockBytes at a time while the word after
  // each "&" of a block lies in the kept text, with the block breaks from
  // `next` on; returns where the per-stop tidying goes on, and leaves
  // `next` at the first break it did not take. No entity is held on entry
  // or on return.
  //
  // A block is tidied from its masks. Every run of separators (spaces, line
  // ends, and the block breaks between bytes) becomes one thing, written
  // before the other byte that ends it: one space when it holds no break,
  // else up to kMostLineBreaks line breaks. The runs that hold a break are
  // found for all of the block at once by a sum: adding the separators' own
  // line ends and breaks to the separator mask carries each through to the
  // byte that ends its run. A space run keeps its last space, so a block of
  // words with lone spaces is one copy; each run of breaks splits the copy
  // to write its line breaks. A run still open at the block's end is held,
  // as the per-stop tidying holds it.
  //
  // Each "&" is settled by the word after it: the names hold no "&", so
  // entities never overlap, and the kept text holds no "<", so the word
  // always tells. A block break inside a name keeps it from being one, as
  // the per-stop tidying ends a held entity at a break. A decoded entity
  // keeps its first bytes, overwritten by what it stands for, and drops the
  // rest, which may reach into the next block.
  const char* tidy_blocks(const char* p, size_t& next, char*& w) {
    const uint32_t* const breaks = kept_->breaks;
    size_t b = next;
    bool space = space_;
    int held = breaks_;
    char* out = w;
    uint64_t carried_drop = 0;  // the bytes of an entity of the block before, in this one
    bool carried_byte = false;  // its replacement's last byte stands first here
    char carried = 0;           // that byte
    for (; static_cast<size_t>(kept_end_ - p) >= kBlockBytes + sizeof(uint64_t); p += kBlockBytes) {
      const uint32_t at = static_cast<uint32_t>(p - kept_->bytes);
      uint64_t brk = 0;   // a block break before the byte
      uint64_t brk2 = 0;  // two or more
      for (; b < break_count_ && breaks[b] < at + kBlockBytes; ++b) {
        assert(breaks[b] >= at);
        const uint64_t bit = uint64_t{1} << (breaks[b] - at);
        brk2 |= brk & bit;
        brk |= bit;
      }
      const TidyMasks m = V::tidy_masks(p);
      assert(p + 2 * kBlockBytes <= std::end(kept_->bytes));
      const char* src = p;
      // Room for the replacement of an entity at the block's last byte, and
      // for copy_piece's reads past the block.
      alignas(kBlockBytes) char patched[2 * kBlockBytes];
      static_assert(kLongestReplacement <= kBlockBytes);
      uint64_t drop = carried_drop;
      if (carried_byte || m.amp != 0) [[unlikely]] {
        std::memcpy(patched, p, kBlockBytes);
        src = patched;
        patched[0] = carried_byte ? carried : patched[0];
        carried_drop = 0;
        carried_byte = false;
        // Whether a block break may stand inside a name of this block.
        const bool breaks_near =
            brk != 0 || (b < break_count_ && breaks[b] < at + kBlockBytes + kLongestEntity);
        for (uint64_t amps = m.amp; amps != 0; amps &= amps - 1) {
          const unsigned i = static_cast<unsigned>(std::countr_zero(amps));
          size_t row = 0;
          if (!entity_in_kept_text(load_word(p + i), &row)) continue;
          const unsigned end = i + static_cast<unsigned>(kEntities[row].match.size());
          if (breaks_near && ((brk & below_bit(end) & ~below_bit(i + 1)) != 0 ||
                              (b < break_count_ && breaks[b] < at + end))) {
            continue;  // a break inside the name
          }
          const EntityOutput& put = kEntityOutputs[row];
          std::memcpy(patched + i, put.bytes, sizeof put.bytes);
          drop |= below_bit(end) & ~below_bit(i + put.size);
          if (end > kBlockBytes) [[unlikely]] {  // the name goes on into the next block
            carried_byte = i + put.size > kBlockBytes;
            carried = patched[kBlockBytes];
            carried_drop = below_bit(end - kBlockBytes) & ~uint64_t{carried_byte};
          }
        }
      } else {
        carried_drop = 0;
      }
      const uint64_t seps = m.space | m.line_end;
      const uint64_t others = ~seps;
      const uint64_t ends = others & ((seps << 1) | uint64_t{space || held != 0} | brk);
      uint64_t sum = 0;
      add_with_carry(seps, (m.line_end | brk) & seps, held != 0, &sum);
      const uint64_t break_ends = ends & ((sum & others) | brk);
      const uint64_t space_ends = ends & ~break_ends;
      const uint64_t keep = (others & ~drop) | ((space_ends >> 1) & seps);
      if ((space_ends & 1) != 0) *out++ = ' ';  // a space run held from the block before
      uint64_t written = 0;
      for (uint64_t e = break_ends; e != 0; e &= e - 1) {
        const unsigned i = static_cast<unsigned>(std::countr_zero(e));
        const uint64_t below = (uint64_t{1} << i) - 1;
        out = copy_piece(src, keep & below & ~written, out);
        written = below;
        const uint64_t run = run_before(others & below) & (below | (uint64_t{1} << i));
        const int count = run_breaks(m.line_end, brk, brk2, run, (others & below) == 0 ? held : 0);
        std::memcpy(out, kTwoLineBreaks.data(), kTwoLineBreaks.size());
        out += kLineBreak.size() * static_cast<size_t>(count);
      }
      out = copy_piece(src, keep & ~written, out);
      if ((others >> (kBlockBytes - 1)) != 0) {
        space = false;
        held = 0;
      } else {
        held = run_breaks(m.line_end, brk, brk2, run_before(others), others == 0 ? held : 0);
        space = held == 0;
      }
    }
    if (carried_byte) *out++ = carried;
    p += static_cast<size_t>(carried_byte) + static_cast<size_t>(std::popcount(carried_drop));
    assert(carried_drop == 0 || space == false);
    space_ = space;
    breaks_ = held;
    next = b;
    w = out;
    return p;
  }

  // V::compact(src, keep, w) for a piece of a block of kept text, where
  // the bytes up to src + 2 * kBlockBytes - 1 are readable. A piece of a
  // page's text is most often one run of bytes (the words between two line
  // breaks, lone spaces and all), copied whole instead of gathered.
  static char* copy_piece(const char* src, uint64_t keep, char* w) {
    if (keep == 0) return w;
    const unsigned first = static_cast<unsigned>(std::countr_zero(keep));
    const uint64_t run = keep >> first;
    if ((run & (run + 1)) != 0) return V::compact(src, keep, w);
    std::memcpy(w, src + first, kBlockBytes);
    return w + std::popcount(run);
  }

  // The bits below bit `n` (all of them when n is kBlockBytes or more).
  static uint64_t below_bit(unsigned n) {
    return n >= kBlockBytes ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
  }

  // What each row of kEntities is written as: its replacement, padded to
  // a fixed size so that it is written in one copy.
  static constexpr size_t kLongestReplacement = 2;
  struct EntityOutput {
    char bytes[kLongestReplacement] = {};
    unsigned size = 0;
  };
  static constexpr auto kEntityOutputs = [] {
    std::array<EntityOutput, std::size(kEntities)> outputs{};
    for (size_t row = 0; row < std::size(kEntities); ++row) {
      const std::string_view replacement = kEntities[row].replacement;
      if (replacement.size() > kLongestReplacement) throw "a replacement is too long";
      for (size_t k = 0; k < replacement.size(); ++k) outputs[row].bytes[k] = replacement[k];
      outputs[row].size = static_cast<unsigned>(replacement.size());
    }
    return outputs;
  }();

  // The bits above the highest of `others`: where a run of separators that
  // reaches the top of the block starts (all bits when there is none).
  static uint64_t run_before(uint64_t others) {
    if (others == 0) return ~uint64_t{0};
    const unsigned top = static_cast<unsigned>(kBlockBytes - 1 - std::countl_zero(others));
    return ~below_bit(top + 1);
  }

  // The line breaks a run of separators (`run`, a mask) comes to: its line
  // ends and block breaks (a block break and a line end may stand at one
  // byte, two block breaks too), with `before` held from the blocks before
  // it, at most kMostLineBreaks.
  static int run_breaks(uint64_t line_ends, uint64_t breaks, uint64_t second_breaks, uint64_t run,
                        int before) {
    const int count = std::popcount(line_ends & run) + std::popcount(breaks & run) +
                      std::popcount(second_breaks & run) + before;
    return count < kMostLineBreaks ? count : kMostLineBreaks;
  }

  // Kept text, without a "<" (each opened markup), into the result.
  const char* tidy_run(const char* p, const char* const end, char*& w) {
    p = resume_entity(p, end, w);
    while (p < end) {
      switch (byte_class(*p)) {
        case kOther:
          w = put_held_separators(w);
          p = copy_other(p, end, w);
          break;
        case kIsSeparator:
          p = hold_separators(p, end);
          break;
        case kIsAmp:
          w = put_held_separators(w);
          p = start_entity(p, end, w);
          break;
      }
    }
    return p;
  }

  // Feeds kept bytes to a held entity until it is decided or the end
  // comes; returns where to go on.
  const char* resume_entity(const char* p, const char* const end, char*& w) {
    if (entity_size_ == 0) [[likely]]
      return p;
    while (entity_size_ != 0 && p < end) p = continue_entity(p, w);
    return p;
  }

  // A run of spaces and line ends (each CR and each LF one), held as what
  // they may become; returns its end. The held state lives in locals here,
  // out of reach of the output stores, which the compiler must assume
  // could alias it.
  const char* hold_separators(const char* p, const char* const end) {
    bool space = space_;
    int breaks = breaks_;
    while (p < end) {
      if (*p == ' ') {
        space = space || breaks == 0;
        ++p;
        if constexpr (V::kWidth != 0) {  // indentation comes in runs
          while (static_cast<size_t>(end - p) >= V::kWidth) {
            const uint32_t others = ~V::any_of(p, ' ');
            if (others != 0) {
              p += std::countr_zero(others);
              break;
            }
            p += V::kWidth;
          }
        }
      } else if (*p == kLf || *p == kCr) {
        space = false;
        breaks += breaks < kMostLineBreaks;
        ++p;
      } else {
        break;
      }
    }
    space_ = space;
    breaks_ = breaks;
    return p;
  }

  void add_break() {
    space_ = false;
    breaks_ += breaks_ < kMostLineBreaks;
  }

  // Writes what the held spaces or line breaks become before other bytes.
  char* put_held_separators(char* w) {
    if (breaks_ != 0) {
      for (int i = 0; i < kMostLineBreaks; ++i) {  // a fixed-size copy; the extra is overwritten
        std::memcpy(w + i * kLineBreak.size(), kLineBreak.data(), kLineBreak.size());
      }
      w += kLineBreak.size() * static_cast<size_t>(breaks_);
      breaks_ = 0;
    } else if (space_) {
      *w++ = ' ';
      space_ = false;
    }
    return w;
  }

  // Copies the run of other bytes at p to w; returns the end of the run.
  // A lone space between two other bytes stays as it is, so the run goes
  // on through it: only a space next to another stop byte is held. The
  // byte before p is never a stop (the caller starts on an other byte), so
  // a space in a block is lone when the byte after it, in the same block,
  // is not a stop either.
  // An "&" whose word settles it, as no entity or as a whole one, is
  // decoded in the run, which goes on after it: to the tidying an entity
  // is other bytes like any, whatever it decodes to. Only an "&" that may
  // still become an entity ends the run, for start_entity to hold.
  static const char* copy_other(const char* p, const char* const end, char*& w) {
    if constexpr (V::kWidth != 0) {
      constexpr uint32_t kLastBit = uint32_t{1} << (V::kWidth - 1);
      while (static_cast<size_t>(end - p) >= V::kWidth) {
        std::memcpy(w, p, V::kWidth);
        const uint32_t spaces = V::any_of(p, ' ');
        const uint32_t stops = spaces | V::any_of(p, '&', kCr, kLf);
        const uint32_t lone = spaces & ~(stops >> 1) & ~kLastBit;
        uint32_t held = stops & ~lone;
        // The stops of the block in turn: an "&" that is no entity stays as
        // copied, and the block's masks still tell the next stop.
        for (; held != 0; held &= held - 1) {
          const size_t run = static_cast<size_t>(std::countr_zero(held));
          const char* const at = p + run;
          if (*at != '&' || static_cast<size_t>(end - at) < sizeof(uint64_t)) {
            w += run;
            return at;
          }
          size_t row = 0;
          const Prefix verdict = leading_entity_word(load_word(at), &row);
          if (verdict == Prefix::kNo) continue;
          w += run;
          if (verdict == Prefix::kMore) return at;
          // A whole entity: the bytes after it go to other places than the
          // block copied them to, so a new block starts after it, or after
          // the entities that follow it straight away.
          p = at;
          do {
            w = put_entity(row, w);
            p += kEntities[row].match.size();
          } while (static_cast<size_t>(end - p) >= sizeof(uint64_t) && *p == '&' &&
                   leading_entity_word(load_word(p), &row) == Prefix::kYes);
          break;
        }
        if (held != 0) continue;
        p += V::kWidth;
        w += V::kWidth;
      }
    }
    while (p < end && byte_class(*p) == kOther) *w++ = *p++;
    return p;
  }

  // One more kept byte for the held entity; returns where to go on.
  const char* continue_entity(const char* p, char*& w) {
    entity_[entity_size_++] = *p;
    size_t row = 0;
    switch (leading_entity(std::string_view(entity_, entity_size_), &row)) {
      case Prefix::kYes:
        w = put_entity(row, w);
        entity_size_ = 0;
        return p + 1;
      case Prefix::kMore:
        return p + 1;
      case Prefix::kNo:
        break;
    }
    // Not an entity: the held bytes are plain text, and the byte that broke
    // the match is looked at afresh.
    --entity_size_;
    w = flush_entity(w);
    return p;
  }

  // An "&" in the kept text: decoded at once when the bytes at hand tell.
  // An entity can also run on into the next chunk, and across markup
  // ("&am<b>p;"), which the scan has taken out already, so bytes that may
  // still become one at the chunk's end are held instead.
  const char* start_entity(const char* p, const char* const end, char*& w) {
    size_t row = 0;
    Prefix verdict = Prefix::kMore;
    size_t have = 0;
    if (static_cast<size_t>(end - p) >= sizeof(uint64_t)) {
      verdict = leading_entity_word(load_word(p), &row);
    } else {
      have = static_cast<size_t>(end - p) < sizeof entity_ ? static_cast<size_t>(end - p)
                                                           : sizeof entity_;
      verdict = leading_entity(std::string_view(p, have), &row);
    }
    switch (verdict) {
      case Prefix::kYes:
        w = put_entity(row, w);
        return p + kEntities[row].match.size();
      case Prefix::kMore:
        assert(have != 0);  // a word holds no "<", so it always tells
        std::memcpy(entity_, p, have);
        entity_size_ = have;
        return p + have;
      case Prefix::kNo:
        break;
    }
    *w++ = '&';
    return p + 1;
  }

  // Writes what the entity of row `row` of kEntities decodes to.
  static char* put_entity(size_t row, char* w) {
    for (const char c : kEntities[row].replacement) *w++ = c;  // a byte or two: no call
    return w;
  }

  char* flush_entity(char* w) {
    for (size_t i = 0; i < entity_size_; ++i) *w++ = entity_[i];  // rare, and short
    entity_size_ = 0;
    return w;
  }

  TextBuilder& out_;
  std::unique_ptr<Kept> kept_;
  char* kept_end_ = nullptr;  // the end of the chunk's kept text
  size_t break_count_ = 0;    // the chunk's block breaks
  ScanPosition at_;
  bool after_cr_ = false;        // the last kept byte was a CR, with nothing cut or dropped since
  bool space_ = false;           // a space is held, with no line break next to it
  int breaks_ = 0;               // line breaks held, counted up to kMostLineBreaks
  char entity_[kLongestEntity];  // the start of a possible entity
  size_t entity_size_ = 0;
  bool deciding_ = false;             // the bytes after a "<" do not yet tell its prefix
  char prefix_[kBlockPrefixDecider];  // those bytes
  size_t prefix_size_ = 0;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_TEXT_PASS_H
