// SPDX-License-Identifier: MIT
// The fused pass of strip_markup, for the engine's own sources and tests.
#ifndef BRINDLEX_STRIP_TEXT_PASS_H
#define BRINDLEX_STRIP_TEXT_PASS_H

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "strip/entities.h"
#include "strip/markup_scan.h"
#include "strip/stage_common.h"
#include "strip/vector_scan.h"

namespace brindlex::stages {

// normalize_line_breaks, insert_block_breaks, scan_markup, collapse_spaces,
// trim_line_spaces, limit_blank_lines and decode_entities as one machine.
// It gives the text of those stages run one after the other because:
// - Line ends. Each line end (CR LF, lone CR, lone LF) is one line break;
//   in markup every line-end byte is ignored either way.
// - Block breaks. A CR LF put before a block-tag prefix only reaches the
//   text when its "<" stands in text: in a tag or a comment it is dropped,
//   and it can neither make nor break a marker there. The prefix's bytes are
//   all tag content, so the break can be added once the prefix is known.
// - Tidying. Spaces and line breaks are held as counts until the next other
//   byte decides what they become: a run of spaces with no break next to it
//   is one space, spaces next to a break vanish, a run of breaks is at most
//   two.
// - Entities. They hold no space or line break, and the tidying never joins
//   two bytes it kept apart, so decoding the text between separators as it
//   comes (across tags, which the scanner does join) is decoding last. A
//   decoded space is written as it is, untidied.
// `V` is the vector path its searches take.
template <class V>
class TextPass {
 public:
  explicit TextPass(TextBuilder& out) : out_(out) {}

  // Takes the bytes a slice at a time, so that the room asked of the
  // builder stays near what is written: a slice gives the same bytes as the
  // whole, as a split feed does.
  void feed(const char* p, size_t count) {
    while (count > kSlice) {
      feed_slice(p, kSlice);
      p += kSlice;
      count -= kSlice;
    }
    feed_slice(p, count);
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
  static constexpr size_t kSlice = size_t{1} << 20;

  void feed_slice(const char* p, size_t count) {
    if (count == 0) return;
    const char* const end = p + count;
    // A byte becomes at most two (a lone CR or LF becomes CR LF); beyond
    // that come held separators and entity bytes, and the overshoot of a
    // vector store.
    char* w = out_.room(2 * count + kSlack);
    if (after_cr_ && *p == kLf) ++p;  // the LF of a CR LF split between feeds
    after_cr_ = false;
    if (deciding_ && p < end) decide_more(p, end, w);
    while (p < end) {
      if (at_.mode != ScanMode::kText) {
        p = skip_markup<V>(at_, p, end);
      } else {
        p = text(p, end, w);
      }
    }
    out_.commit(w);
  }

  // Room beyond twice the input: the held line breaks, a held entity, and
  // the overshoot of one vector store.
  static constexpr size_t kSlack = kMostLineBreaks * kLineBreak.size() + kLongestEntity + kWidestStep;
  static_assert(V::kWidth <= kWidestStep);
  enum ByteClass : unsigned char { kOther, kIsSpace, kIsCr, kIsLf, kIsAmp, kIsLt };
  static constexpr auto kByteClass = [] {
    std::array<ByteClass, 256> table{};
    table[' '] = kIsSpace;
    table['\r'] = kIsCr;
    table['\n'] = kIsLf;
    table['&'] = kIsAmp;
    table['<'] = kIsLt;
    return table;
  }();
  static ByteClass byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

  // Text, up to markup that does not end in the bytes at hand, or the end.
  // Tags and comments are skipped here; markup that the bytes at hand leave
  // open goes back to the scanner.
  const char* text(const char* p, const char* const end, char*& w) {
    p = resume_entity(p, end, w);
    while (p < end) {
      switch (byte_class(*p)) {
        case kOther:
          w = put_held_separators(w);
          p = copy_other(p, end, w);
          if (p == end || *p != '<') break;
          [[fallthrough]];
        case kIsLt:
          p = tags(p, end, w);
          if (at_.mode != ScanMode::kText) return p;
          break;
        case kIsSpace:
        case kIsCr:
        case kIsLf:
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

  // From a "<" in text: tags and comments, and the runs of other bytes
  // between them, the bulk of a page, go round this loop of their own, so
  // that the byte-class switch of text() sees only the rest and the history
  // it predicts from is not diluted by them. Returns where text goes on, or,
  // with the mode set, where bytes that leave markup open end.
  const char* tags(const char* p, const char* const end, char*& w) {
    assert(*p == '<');
    for (;;) {
      ++p;
      decide(p, end, w);
      if (p == end) {
        at_.mode = ScanMode::kOpened;
        return p;
      }
      const char* const after = *p != '!' ? skip_tag(p, end) : bang(p, end);
      if (after == nullptr) return end;
      p = resume_entity(after, end, w);  // markup does not end an entity
      // The text up to the next tag: runs of other bytes and of separators
      // alternate here, each test a branch of its own to predict.
      for (;;) {
        if (p == end) return p;
        const ByteClass c = byte_class(*p);
        if (c == kIsLt) break;
        if (c == kOther) {
          w = put_held_separators(w);
          p = copy_other(p, end, w);
        } else if (c == kIsAmp) {
          return p;
        } else {
          p = hold_separators(p, end);
        }
      }
    }
  }

  // From the "!" of a "<!": "<!--" opens a comment and any other "<!" a
  // tag. Returns the byte past its end, or null when the bytes at hand do
  // not end it, with the mode set: the scanner's modes carry on what they
  // leave open, among it whether the bytes after the "!" make "--".
  const char* bang(const char* p, const char* const end) {
    assert(*p == '!');
    constexpr size_t kAfterLt = kCommentOpen.size() - 1;  // "!--"
    const char* after = nullptr;
    if (static_cast<size_t>(end - p) < kAfterLt) {
      at_.mode = ScanMode::kOpened;
      after = skip_markup<V>(at_, p, end);
      return at_.mode == ScanMode::kText ? after : nullptr;
    }
    if (p[1] == '-' && p[2] == '-') {
      int dashes = 2;  // the opening's own dashes can close it: "<!-->"
      after = comment_end<V>(p + kAfterLt, end, dashes);
      if (after == nullptr) {
        at_.mode = ScanMode::kComment;
        at_.dashes = dashes;
      }
      return after;
    }
    return skip_tag(p, end);
  }

  // Inside a tag from p: the byte past its end, or null when the bytes at
  // hand do not end it, with the mode set to carry on the open tag.
  const char* skip_tag(const char* p, const char* const end) {
    bool in_quote = false;
    const char* const after = tag_end<V>(p, end, in_quote);
    if (after == nullptr) at_.mode = in_quote ? ScanMode::kQuote : ScanMode::kTag;
    return after;
  }

  // Feeds text bytes to a held entity until it is decided or a "<" or the
  // end comes; returns where to go on.
  const char* resume_entity(const char* p, const char* const end, char*& w) {
    if (entity_size_ == 0) [[likely]]
      return p;
    while (entity_size_ != 0 && p < end && *p != '<') p = continue_entity(p, w);
    return p;
  }

  // A run of spaces and line ends, held as what they may become; returns
  // its end. The held state lives in locals here, out of reach of the
  // output stores, which the compiler must assume could alias it.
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
      } else if (*p == kLf) {
        space = false;
        breaks += breaks < kMostLineBreaks;
        ++p;
      } else if (*p == kCr) {
        space = false;
        breaks += breaks < kMostLineBreaks;
        ++p;
        if (p == end) {
          after_cr_ = true;
        } else if (*p == kLf) {
          ++p;
        }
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
        const uint32_t stops = spaces | V::any_of(p, '&', kCr, kLf, '<');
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

  // One more text byte for the held entity; returns where to go on.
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

  // An "&" in text: decoded at once when the bytes at hand tell. An entity
  // can also form across markup ("&am<b>p;"), so bytes up to a "<" or the
  // end that may still become one are held instead.
  const char* start_entity(const char* p, const char* const end, char*& w) {
    size_t row = 0;
    // One word decides most; a "<" within a name's reach, or the end of the
    // bytes, takes the byte-wise look at what comes before it.
    Prefix verdict = Prefix::kMore;
    if (static_cast<size_t>(end - p) >= sizeof(uint64_t)) {
      verdict = leading_entity_word(load_word(p), &row);
    }
    size_t have = 0;
    if (verdict == Prefix::kMore) {
      have = static_cast<size_t>(end - p) < sizeof entity_ ? static_cast<size_t>(end - p)
                                                           : sizeof entity_;
      for (size_t i = 1; i < have; ++i) {
        if (p[i] == '<') have = i;
      }
      verdict = leading_entity(std::string_view(p, have), &row);
    }
    switch (verdict) {
      case Prefix::kYes:
        w = put_entity(row, w);
        return p + kEntities[row].match.size();
      case Prefix::kMore:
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

  // A "<" in text was just passed: decide whether it begins a block-tag
  // prefix on the bytes at hand, or hold them until more arrive.
  void decide(const char* p, const char* const end, char*& w) {
    // Only the end of a feed leaves a prefix undecided, and the next feed
    // decides it before it reaches another "<".
    assert(!deciding_);
    if (static_cast<size_t>(end - p) >= kBlockPrefixDecider) [[likely]] {
      if (is_block_prefix(p)) block_break(w);
      return;
    }
    const size_t have =
        static_cast<size_t>(end - p) < sizeof prefix_ ? static_cast<size_t>(end - p) : sizeof prefix_;
    const Prefix prefix = block_prefix(p, have);
    if (prefix == Prefix::kYes) block_break(w);
    deciding_ = prefix == Prefix::kMore;
    if (deciding_) {
      std::memcpy(prefix_, p, have);
      prefix_size_ = have;
    }
  }

  void decide_more(const char* p, const char* const end, char*& w) {
    const size_t room = sizeof prefix_ - prefix_size_;
    const size_t take = static_cast<size_t>(end - p) < room ? static_cast<size_t>(end - p) : room;
    std::memcpy(prefix_ + prefix_size_, p, take);
    prefix_size_ += take;
    const Prefix prefix = block_prefix(prefix_, prefix_size_);
    if (prefix == Prefix::kYes) block_break(w);
    deciding_ = prefix == Prefix::kMore;
  }

  // The line break before a block tag, which also ends an entity.
  void block_break(char*& w) {
    w = flush_entity(w);
    add_break();
  }

  TextBuilder& out_;
  ScanPosition at_;
  bool after_cr_ = false;        // the last text byte was a CR, at the end of a feed
  bool space_ = false;           // a space is held, with no line break next to it
  int breaks_ = 0;               // line breaks held, counted up to kMostLineBreaks
  char entity_[kLongestEntity];  // the start of a possible entity
  size_t entity_size_ = 0;
  bool deciding_ = false;           // the bytes after a "<" do not yet tell its prefix
  char prefix_[kBlockPrefixDecider];  // those bytes
  size_t prefix_size_ = 0;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_TEXT_PASS_H
