// The engine's stages as small streaming state machines, for the engine's
// own sources only (not part of the public interface).
//
// Every stage takes its input as a sequence of byte spans (feed) and hands
// its output on to the next stage, also as spans, holding back at most a few
// bytes of lookahead; finish() ends the input. Each stage is exact on its
// own: chained to a Sink it gives precisely the result of its textual rule,
// on any input. ScriptCutter is the exception in shape: it needs random
// access to the whole input and drives the stage after it.
#ifndef BRINDLEX_STRIP_STAGE_MACHINES_H
#define BRINDLEX_STRIP_STAGE_MACHINES_H

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
// SSE2 is part of every x86-64 processor; GCC and Clang say so with
// __SSE2__, MSVC with _M_X64 / _M_AMD64.
#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#define BRINDLEX_HAVE_SSE2 1
#include <emmintrin.h>
#else
#define BRINDLEX_HAVE_SSE2 0
#endif

// Inlining that the hot loop relies on, where the compiler can be told.
#if defined(__GNUC__) || defined(__clang__)
#define BRINDLEX_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define BRINDLEX_ALWAYS_INLINE __forceinline
#else
#define BRINDLEX_ALWAYS_INLINE inline
#endif

#include <brindlex/strip.h>

#include "text/text_ops.h"

namespace brindlex::stages {

constexpr std::string_view kScriptOpen = "<script";
constexpr std::string_view kScriptClose = "</script>";
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kSpace = " ";
constexpr char kCr = '\r';
constexpr char kLf = '\n';

// One rewrite of a PrefixRewriter: occurrences of `match` become
// `replacement`.
struct Rewrite {
  std::string_view match;
  std::string_view replacement;
};

// Block-level tag prefixes, each given a line break in front of it.
constexpr Rewrite kBlockBreaks[] = {
    {"<p", "\r\n<p"},       {"<P", "\r\n<P"},       {"</p", "\r\n</p"},   {"</P", "\r\n</P"},
    {"<br", "\r\n<br"},     {"<BR", "\r\n<BR"},     {"<div", "\r\n<div"}, {"<DIV", "\r\n<DIV"},
    {"</div", "\r\n</div"}, {"</DIV", "\r\n</DIV"}, {"<t", "\r\n<t"},     {"<T", "\r\n<T"},
    {"</t", "\r\n</t"},     {"</T", "\r\n</T"},
};

// The eleven named entities and what they stand for.
constexpr Rewrite kEntities[] = {
    {"&nbsp;", " "},   {"&gt;", ">"},     {"&lt;", "<"},    {"&quot;", "\""},
    {"&apos;", "'"},   {"&mdash;", "--"}, {"&lsquo;", "`"}, {"&rsquo;", "'"},
    {"&ldquo;", "\""}, {"&rdquo;", "\""}, {"&amp;", "&"},
};

// The end of every chain: appends to a TextBuilder (which enforces the
// length limit by throwing TextTooLong).
class Sink {
 public:
  explicit Sink(TextBuilder& out) : out_(out) {}
  void feed(const char* bytes, size_t count) { out_.append(bytes, count); }
  void cut() {}
  void finish() {}

 private:
  TextBuilder& out_;
};

template <class Next>
void put(Next& next, std::string_view bytes) {
  next.feed(bytes.data(), bytes.size());
}

// First byte in [p, end) equal to a or b, or end. Sixteen bytes at a time
// where the processor has SSE2.
inline const char* find_either(const char* p, const char* end, char a, char b) {
#if BRINDLEX_HAVE_SSE2
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb)));
    if (hits != 0) return p + std::countr_zero(static_cast<unsigned>(hits));
  }
#endif
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

// First CR or LF in [p, end), or end.
inline const char* find_line_end(const char* p, const char* end) {
  return find_either(p, end, kCr, kLf);
}

// Every CR LF, lone CR and lone LF becomes CR LF. A CR LF pair split across
// two feeds is still one pair.
template <class Next>
class LineBreakNormalizer {
 public:
  explicit LineBreakNormalizer(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    if (count == 0) return;
    const char* const end = p + count;
    if (after_cr_ && *p == kLf) ++p;  // second half of a pair
    after_cr_ = false;
    while (p < end) {
      const char* q = find_line_end(p, end);
      if (q == end) {
        next_.feed(p, static_cast<size_t>(end - p));
        return;
      }
      if (*q == kCr) {
        if (q + 1 < end && q[1] == kLf) {  // a pair: pass it on as it is
          next_.feed(p, static_cast<size_t>(q + 2 - p));
          p = q + 2;
          continue;
        }
        next_.feed(p, static_cast<size_t>(q + 1 - p));
        next_.feed(&kLineBreak[1], 1);
        after_cr_ = (q + 1 == end);
        p = q + 1;
      } else {
        next_.feed(p, static_cast<size_t>(q - p));
        put(next_, kLineBreak);
        p = q + 1;
      }
    }
  }
  void finish() { next_.finish(); }

 private:
  Next& next_;
  bool after_cr_ = false;
};

// Rewrites every occurrence of a table of byte strings that all begin with
// the same lead byte and hold it nowhere else. Such occurrences can neither
// overlap nor be created by a rewrite, so one left-to-right pass gives the
// same result as one whole-text replacement per table row, in any order.
template <class Next>
class PrefixRewriter {
 public:
  template <size_t N>
  PrefixRewriter(Next& next, const Rewrite (&table)[N])
      : next_(next), table_(table), rows_(N), lead_(table[0].match[0]) {
    for ([[maybe_unused]] const Rewrite& row : table) {
      assert(row.match[0] == lead_ && row.match.size() <= kMaxMatch);
      assert(row.match.find(lead_, 1) == std::string_view::npos);
    }
  }

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (held_ == 0) {
        const char* q =
            static_cast<const char*>(std::memchr(p, lead_, static_cast<size_t>(end - p)));
        if (q == nullptr) {
          next_.feed(p, static_cast<size_t>(end - p));
          return;
        }
        next_.feed(p, static_cast<size_t>(q - p));
        hold_[held_++] = *q;
        p = q + 1;
        continue;
      }
      hold_[held_++] = *p++;
      const std::string_view candidate(hold_, held_);
      bool may_grow = false;
      for (size_t i = 0; i < rows_; ++i) {
        const std::string_view match = table_[i].match;
        if (match == candidate) {
          put(next_, table_[i].replacement);
          held_ = 0;
          may_grow = true;
          break;
        }
        if (match.size() > held_ && match.substr(0, held_) == candidate) may_grow = true;
      }
      if (!may_grow) {
        // The last byte broke the candidate. Only a lead byte can begin a
        // new one, and the held bytes before it cannot.
        const bool restart = hold_[held_ - 1] == lead_;
        next_.feed(hold_, restart ? held_ - 1 : held_);
        held_ = 0;
        if (restart) hold_[held_++] = lead_;
      }
    }
  }
  void finish() {
    next_.feed(hold_, held_);
    held_ = 0;
    next_.finish();
  }

 private:
  static constexpr size_t kMaxMatch = 8;
  Next& next_;
  const Rewrite* table_;
  size_t rows_;
  char lead_;
  char hold_[kMaxMatch];
  size_t held_ = 0;
};

// How a block-tag prefix stands after a "<": the bytes that follow it
// decide, and at most four are needed.
enum class Prefix { kNo, kYes, kMore };

// Whether `rest` continues with `tail`, as far as the bytes go.
inline Prefix continues(const char* rest, size_t count, std::string_view tail) {
  const size_t n = count < tail.size() ? count : tail.size();
  if (std::memcmp(rest, tail.data(), n) != 0) return Prefix::kNo;
  return n == tail.size() ? Prefix::kYes : Prefix::kMore;
}

// Whether the bytes after a "<" make it one of the block-tag prefixes of
// kBlockBreaks: "<p" "<P" "<t" "<T" "<br" "<BR" "<div" "<DIV", and the same
// after "</" but for br.
BRINDLEX_ALWAYS_INLINE Prefix block_prefix(const char* after, size_t count) {
  if (count == 0) return Prefix::kMore;
  switch (after[0]) {  // most tags are decided by the first byte alone
    case 'p':
    case 'P':
    case 't':
    case 'T':
      return Prefix::kYes;
    case 'b':
      return continues(after + 1, count - 1, "r");
    case 'B':
      return continues(after + 1, count - 1, "R");
    case 'd':
      return continues(after + 1, count - 1, "iv");
    case 'D':
      return continues(after + 1, count - 1, "IV");
    case '/':
      if (count == 1) return Prefix::kMore;
      switch (after[1]) {
        case 'p':
        case 'P':
        case 't':
        case 'T':
          return Prefix::kYes;
        case 'd':
          return continues(after + 2, count - 2, "iv");
        case 'D':
          return continues(after + 2, count - 2, "IV");
        default:
          return Prefix::kNo;
      }
    default:
      return Prefix::kNo;
  }
}

// Inside a comment: the byte just past the ">" that closes it, or null when
// [p, end) does not close it. `dashes` carries the dashes directly before p
// (at most 2) in and the dashes at the end out.
inline const char* comment_end(const char* p, const char* const end, int& dashes) {
  for (;;) {
    const char* q = static_cast<const char*>(std::memchr(p, '>', static_cast<size_t>(end - p)));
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

// The scanner's three flags, all false at the start of every document.
// in_quote implies in_tag; in_comment and in_tag are never both true.
struct ScanState {
  bool in_comment = false;
  bool in_tag = false;
  bool in_quote = false;
};

// Where the scanner stands among the markup constructs. The lookahead of
// the rules ("<!--" after a "<", "-->" in a comment) is carried as extra
// modes and a dash count instead, so the scanner never needs bytes it has
// not been given yet. The three named flags are kept in step.
enum class ScanMode { kText, kOpened, kOpenedBang, kOpenedDash, kTag, kQuote, kComment };

struct ScanPosition {
  ScanMode mode = ScanMode::kText;
  ScanState state;
  int dashes = 0;  // in a comment: dashes directly before the next byte, at most 2

  void enter(ScanMode next) {
    mode = next;
    state.in_comment = next == ScanMode::kComment;
    state.in_tag = next != ScanMode::kText && next != ScanMode::kComment;
    state.in_quote = next == ScanMode::kQuote;
    assert(!state.in_quote || state.in_tag);
    assert(!(state.in_comment && state.in_tag));
  }
};

// Moves through markup (every mode but text) until text resumes or the bytes
// run out; returns where it stopped. A tag runs from "<" to the next ">"
// outside a double-quoted value; a comment from "<!--" to the first "-->"
// whose first dash comes after the "<", so the opening marker's own dashes
// count towards it.
inline const char* skip_markup(ScanPosition& at, const char* p, const char* const end) {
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
          at.enter(ScanMode::kComment);
          at.dashes = 2;
          ++p;
        } else {
          at.mode = ScanMode::kTag;
        }
        break;
      case ScanMode::kTag:
        p = find_either(p, end, '"', '>');
        if (p < end) {
          at.enter(*p == '"' ? ScanMode::kQuote : ScanMode::kText);
          ++p;
        }
        break;
      case ScanMode::kQuote: {
        const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        if (q == nullptr) return end;
        at.enter(ScanMode::kTag);
        p = q + 1;
        break;
      }
      case ScanMode::kComment:
        if (const char* q = comment_end(p, end, at.dashes)) {
          at.enter(ScanMode::kText);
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
        p = skip_markup(at_, p, end);
        continue;
      }
      const char* q = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
      if (q == nullptr) {
        next_.feed(p, static_cast<size_t>(end - p));
        return;
      }
      next_.feed(p, static_cast<size_t>(q - p));
      at_.enter(ScanMode::kOpened);
      p = q + 1;
    }
  }
  void finish() { next_.finish(); }

 private:
  Next& next_;
  ScanPosition at_;
};

// Every run of spaces becomes one space.
template <class Next>
class SpaceCollapser {
 public:
  explicit SpaceCollapser(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (after_space_) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return;
        after_space_ = false;
      }
      const char* q = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
      if (q == nullptr) {
        next_.feed(p, static_cast<size_t>(end - p));
        return;
      }
      next_.feed(p, static_cast<size_t>(q + 1 - p));  // up to and with the space
      after_space_ = true;
      p = q + 1;
    }
  }
  void finish() { next_.finish(); }

 private:
  Next& next_;
  bool after_space_ = false;
};

// Removes every space that is directly followed by CR LF.
template <class Next>
class SpaceBeforeBreakTrimmer {
 public:
  explicit SpaceBeforeBreakTrimmer(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (held_ == 0) {
        const char* q = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        if (q == nullptr) {
          next_.feed(p, static_cast<size_t>(end - p));
          return;
        }
        next_.feed(p, static_cast<size_t>(q - p));
        held_ = 1;  // " "
        p = q + 1;
      } else if (held_ == 1) {
        if (*p == kCr) {
          held_ = 2;  // " \r"
          ++p;
        } else {
          put(next_, kSpace);  // not followed by CR: keep it
          held_ = 0;           // and look at this byte afresh
        }
      } else {
        if (*p == kLf) {
          put(next_, kLineBreak);  // the space goes
          ++p;
        } else {
          next_.feed(" \r", 2);
        }
        held_ = 0;
      }
    }
  }
  void finish() {
    next_.feed(" \r", static_cast<size_t>(held_));
    held_ = 0;
    next_.finish();
  }

 private:
  Next& next_;
  int held_ = 0;  // how many bytes of " \r" are held back
};

// Removes every space that directly follows CR LF (one space per pair).
template <class Next>
class SpaceAfterBreakTrimmer {
 public:
  explicit SpaceAfterBreakTrimmer(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    const char* run = p;  // start of the bytes not yet passed on
    for (; p < end; ++p) {
      const char c = *p;
      if (c == ' ' && seen_ == 2) {
        next_.feed(run, static_cast<size_t>(p - run));
        run = p + 1;
        seen_ = 0;
        continue;
      }
      seen_ = c == kCr ? 1 : (c == kLf && seen_ == 1 ? 2 : 0);
    }
    next_.feed(run, static_cast<size_t>(end - run));
  }
  void finish() { next_.finish(); }

 private:
  Next& next_;
  int seen_ = 0;  // 1 after CR, 2 after CR LF
};

// Every run of three or more CR LF pairs becomes two pairs.
template <class Next>
class BlankLineLimiter {
 public:
  explicit BlankLineLimiter(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (held_cr_) {
        held_cr_ = false;
        if (*p == kLf) {
          if (pairs_ < 2) {  // a third pair and more in a row go
            ++pairs_;
            put(next_, kLineBreak);
          }
          ++p;
          continue;
        }
        next_.feed(&kLineBreak[0], 1);  // a lone CR ends the run
        pairs_ = 0;
      }
      const char* q = static_cast<const char*>(std::memchr(p, kCr, static_cast<size_t>(end - p)));
      const char* stop = q == nullptr ? end : q;
      if (stop != p) {
        next_.feed(p, static_cast<size_t>(stop - p));
        pairs_ = 0;
      }
      if (q == nullptr) return;
      held_cr_ = true;
      p = q + 1;
    }
  }
  void finish() {
    if (held_cr_) next_.feed(&kLineBreak[0], 1);
    held_cr_ = false;
    next_.finish();
  }

 private:
  Next& next_;
  bool held_cr_ = false;
  int pairs_ = 0;  // pairs passed on in the current run, at most 2
};

// For each byte, the rows of kEntities whose name has it second (after the
// "&"), as bits: the quick filter of leading_entity.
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

// Cuts script elements: while the first "<script" stands before the first
// "</script>", everything from the one to the end of the other goes, and
// both searches start again from the beginning of the text.
//
// Restarting from the beginning only matters near the place of the last
// cut, where the bytes on its two sides meet and may form a new marker. The
// kept text before that place holds no marker, so the cutter keeps a
// position in the input and, of the kept text, only what a later cut could
// still reach: the trailing chain of partial opening markers ("<", "<s", ...
// "<scrip"), each of which a cut could complete and take away. Everything
// before the chain is final and passed on at once.
template <class Next>
class ScriptCutter {
 public:
  ScriptCutter(Next& next, std::string_view input) : next_(next), in_(input) {}

  void run() {
    while (cut_once()) {
    }
    pass_on(chain_);
    chain_.clear();
    pass_on(in_.substr(pos_));
  }

 private:
  // One round of the rule; false when the rule stops.
  bool cut_once() {
    if (close_at_join()) return false;     // the first closing marker comes first
    size_t open = std::string_view::npos;  // in in_; npos when at the join
    if (!open_at_join()) {
      open = in_.find(kScriptOpen, pos_);
      if (open == std::string_view::npos) return false;
    }
    const size_t close = in_.find(kScriptClose, pos_);
    if (close == std::string_view::npos) return false;
    if (open != std::string_view::npos && close < open) return false;
    if (open == std::string_view::npos) {
      chain_.resize(chain_.rfind('<'));  // the completed partial marker goes
      --chain_pieces_;
    } else {
      keep(in_.substr(pos_, open - pos_));
    }
    pos_ = close + kScriptClose.size();
    next_.cut();
    release_unreachable();
    return true;
  }

  // Whether the last piece of the chain and the input at pos_ make "<script".
  bool open_at_join() const {
    const size_t lt = chain_.rfind('<');
    if (lt == std::string::npos) return false;
    const size_t have = chain_.size() - lt;
    return in_.substr(pos_, kScriptOpen.size() - have) == kScriptOpen.substr(have);
  }

  // Whether the kept text's end and the input at pos_ make "</script>".
  bool close_at_join() const {
    char last[8];
    size_t n = 0;
    // The last bytes of the kept text: the final bytes passed on, then the chain.
    const std::string_view chain(chain_);
    const size_t from_chain = chain.size() < 8 ? chain.size() : 8;
    const size_t from_tail = tail_size_ < 8 - from_chain ? tail_size_ : 8 - from_chain;
    std::memcpy(last, tail_ + (tail_size_ - from_tail), from_tail);
    n = from_tail;
    std::memcpy(last + n, chain.data() + chain.size() - from_chain, from_chain);
    n += from_chain;
    for (size_t have = 1; have <= n && have < kScriptClose.size(); ++have) {
      if (std::string_view(last + n - have, have) == kScriptClose.substr(0, have) &&
          in_.substr(pos_, kScriptClose.size() - have) == kScriptClose.substr(have)) {
        return true;
      }
    }
    return false;
  }

  // Appends kept input bytes: the part that no cut can reach any more is
  // passed on, the new trailing chain of partial markers is held.
  void keep(std::string_view bytes) {
    size_t chain_start = bytes.size();
    while (chain_start > 0) {
      const size_t from = chain_start > kScriptOpen.size() ? chain_start - kScriptOpen.size() : 0;
      size_t lt = bytes.substr(from, chain_start - from).rfind('<');
      if (lt != std::string_view::npos) lt += from;
      if (lt == std::string_view::npos || chain_start - lt >= kScriptOpen.size() ||
          bytes.substr(lt, chain_start - lt) != kScriptOpen.substr(0, chain_start - lt)) {
        break;
      }
      chain_start = lt;
    }
    if (chain_start > 0) {
      pass_on(chain_);
      chain_.clear();
      chain_pieces_ = 0;
      pass_on(bytes.substr(0, chain_start));
    }
    const std::string_view pieces = bytes.substr(chain_start);
    chain_.append(pieces);
    for (const char c : pieces) chain_pieces_ += c == '<';
  }

  // Each later cut that takes a piece of the chain needs at least the rest
  // of "<script" and a "</script>" from the input, so pieces beyond what the
  // remaining input can pay for are final. Releasing them (in batches, to
  // keep the work linear) bounds the held bytes by the input left; on real
  // pages the chain is a few bytes at most.
  void release_unreachable() {
    const size_t reachable = (in_.size() - pos_) / (1 + kScriptClose.size());
    if (chain_pieces_ <= 2 * reachable + 64) return;
    // `start` goes to the first piece that stays: past the excess pieces,
    // or to the end when none stays.
    size_t start = 0;
    for (size_t excess = chain_pieces_ - reachable; excess > 0 && start < chain_.size(); --excess) {
      start = chain_.find('<', start + 1);
      if (start == std::string::npos) start = chain_.size();
    }
    pass_on(std::string_view(chain_).substr(0, start));
    chain_.erase(0, start);
    chain_pieces_ = reachable;
  }

  void pass_on(std::string_view bytes) {
    if (bytes.empty()) return;
    next_.feed(bytes.data(), bytes.size());
    // Keep the last 8 bytes passed on, for markers formed across the join.
    if (bytes.size() >= 8) {
      std::memcpy(tail_, bytes.data() + bytes.size() - 8, 8);
      tail_size_ = 8;
    } else {
      const size_t keep_old = tail_size_ + bytes.size() > 8 ? 8 - bytes.size() : tail_size_;
      std::memmove(tail_, tail_ + tail_size_ - keep_old, keep_old);
      std::memcpy(tail_ + keep_old, bytes.data(), bytes.size());
      tail_size_ = keep_old + bytes.size();
    }
  }

  Next& next_;
  const std::string_view in_;
  size_t pos_ = 0;           // the input from here on is not yet looked at
  std::string chain_;        // held kept bytes: partial opening markers only
  size_t chain_pieces_ = 0;  // how many markers the chain holds
  char tail_[8];
  size_t tail_size_ = 0;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_STAGE_MACHINES_H
