// The engine as a chain of small streaming stages. Every stage takes its
// input as a sequence of byte spans and hands its output on to the next
// stage as spans, holding back at most a few bytes of lookahead, so that
// strip_markup is one linear pass that builds no intermediate text. Each
// stage is exact on its own: a stage chained to a sink gives precisely the
// result of its textual rule, which is how the stage functions are made.
//
// Chain of strip_markup (stage, then what it needs to hold back):
//   ScriptCutter        random access to the input; a chain of "<scr"-like
//                       partial markers that a later cut may take away
//   LineBreakNormalizer whether the last byte was CR
//   PrefixRewriter      a partial block-tag prefix (at most 5 bytes)
//   MarkupScanner       the scan state, no bytes
//   SpaceCollapser      whether the last byte was a space
//   SpaceBeforeBreakTrimmer, SpaceAfterBreakTrimmer   up to 2 bytes
//   BlankLineLimiter    a CR, and the length of the current run of breaks
//   PrefixRewriter      a partial entity (at most 7 bytes)
#include "strip/strip.h"

#include <cassert>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

namespace brindlex {
namespace {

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
    {"<p", "\r\n<p"},       {"<P", "\r\n<P"},       {"</p", "\r\n</p"},
    {"</P", "\r\n</P"},     {"<br", "\r\n<br"},     {"<BR", "\r\n<BR"},
    {"<div", "\r\n<div"},   {"<DIV", "\r\n<DIV"},   {"</div", "\r\n</div"},
    {"</DIV", "\r\n</DIV"}, {"<t", "\r\n<t"},       {"<T", "\r\n<T"},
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
  void feed(std::string_view bytes) { out_.append(bytes); }
  void cut() {}
  void finish() {}

 private:
  TextBuilder& out_;
};

template <class Next>
void put(Next& next, std::string_view bytes) {
  next.feed(bytes.data(), bytes.size());
}

// First CR or LF in [p, end), or end.
inline const char* find_line_end(const char* p, const char* end) {
  while (p < end && *p != kCr && *p != kLf) ++p;
  return p;
}

// Every CR LF, lone CR and lone LF becomes CR LF. A CR LF pair split across
// two feeds is still one pair; cut() marks a place where bytes were taken
// out, across which a CR and an LF are two line ends, not a pair.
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
  void cut() { after_cr_ = false; }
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
        const char* q = static_cast<const char*>(std::memchr(p, lead_, static_cast<size_t>(end - p)));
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
  void cut() {}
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

// Drops tags and comments. A tag runs from "<" to the next ">" outside a
// double-quoted value; a comment from "<!--" to the first "-->" whose first
// dash comes after the "<", so the opening marker's own dashes count. The
// marker lookahead of the rules is carried as extra states instead, so the
// scanner never needs bytes it has not been given yet.
template <class Next>
class MarkupScanner {
 public:
  explicit MarkupScanner(Next& next) : next_(next) {}

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      switch (mode_) {
        case Mode::kText: {
          const char* q = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
          if (q == nullptr) {
            next_.feed(p, static_cast<size_t>(end - p));
            return;
          }
          next_.feed(p, static_cast<size_t>(q - p));
          enter(Mode::kOpened);
          p = q + 1;
          break;
        }
        case Mode::kOpened:  // "<" seen: a comment if "!--" follows
          if (*p == '!') {
            mode_ = Mode::kOpenedBang;
            ++p;
          } else {
            mode_ = Mode::kTag;  // this byte is tag content: rescan it
          }
          break;
        case Mode::kOpenedBang:
          if (*p == '-') {
            mode_ = Mode::kOpenedDash;
            ++p;
          } else {
            mode_ = Mode::kTag;
          }
          break;
        case Mode::kOpenedDash:
          if (*p == '-') {
            enter(Mode::kComment);
            dashes_ = 2;  // the opening marker's dashes may close it
            ++p;
          } else {
            mode_ = Mode::kTag;
          }
          break;
        case Mode::kTag:
          while (p < end && *p != '"' && *p != '>') ++p;
          if (p < end) {
            enter(*p == '"' ? Mode::kQuote : Mode::kText);
            ++p;
          }
          break;
        case Mode::kQuote: {
          const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
          if (q == nullptr) return;
          enter(Mode::kTag);
          p = q + 1;
          break;
        }
        case Mode::kComment:
          for (; p < end; ++p) {
            if (*p == '>' && dashes_ >= 2) {
              enter(Mode::kText);
              ++p;
              break;
            }
            dashes_ = *p == '-' ? dashes_ + (dashes_ < 2) : 0;
          }
          break;
      }
    }
  }
  void cut() {}
  void finish() { next_.finish(); }

 private:
  enum class Mode { kText, kOpened, kOpenedBang, kOpenedDash, kTag, kQuote, kComment };

  // Keeps the named flags in step with the mode, for the invariants.
  void enter(Mode mode) {
    mode_ = mode;
    state_.in_comment = mode == Mode::kComment;
    state_.in_tag = mode != Mode::kText && mode != Mode::kComment;
    state_.in_quote = mode == Mode::kQuote;
    assert(!state_.in_quote || state_.in_tag);
    assert(!(state_.in_comment && state_.in_tag));
  }

  Next& next_;
  Mode mode_ = Mode::kText;
  ScanState state_;
  int dashes_ = 0;  // dashes directly before the current byte, at most 2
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
  void cut() {}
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
  void cut() {}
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
  void cut() {}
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
  void cut() {}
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
    if (close_at_join()) return false;  // the first closing marker comes first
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
    size_t start = 0;
    for (size_t excess = chain_pieces_ - reachable; excess > 0; --excess) {
      start = chain_.find('<', start + 1);
    }
    assert(start != std::string::npos);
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
  size_t pos_ = 0;     // the input from here on is not yet looked at
  std::string chain_;  // held kept bytes: partial opening markers only
  size_t chain_pieces_ = 0;  // how many markers the chain holds
  char tail_[8];
  size_t tail_size_ = 0;
};

// Runs one stage, built over a sink, on `input`.
template <template <class> class Stage>
Text run_stage(const Text& input) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(input.length()));
  Sink sink(out);
  Stage<Sink> stage(sink);
  stage.feed(input.data(), static_cast<size_t>(input.length()));
  stage.finish();
  return out.finish();
}

Text run_rewriter(const Text& input, const auto& table) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(input.length()));
  Sink sink(out);
  PrefixRewriter<Sink> stage(sink, table);
  stage.feed(input.data(), static_cast<size_t>(input.length()));
  stage.finish();
  return out.finish();
}

template <class Next>
class TrimPair {
 public:
  explicit TrimPair(Next& next) : after_(next), before_(after_) {}
  void feed(const char* p, size_t count) { before_.feed(p, count); }
  void cut() {}
  void finish() { before_.finish(); }

 private:
  SpaceAfterBreakTrimmer<Next> after_;
  SpaceBeforeBreakTrimmer<SpaceAfterBreakTrimmer<Next>> before_;
};

}  // namespace

Text normalize_line_breaks(const Text& t) { return run_stage<LineBreakNormalizer>(t); }

Text remove_script_blocks(const Text& t) {
  TextBuilder out(kMaxTextLength, static_cast<size_t>(t.length()));
  Sink sink(out);
  ScriptCutter<Sink> cutter(sink, t.view());
  cutter.run();
  return out.finish();
}

Text insert_block_breaks(const Text& t) { return run_rewriter(t, kBlockBreaks); }
Text scan_markup(const Text& t) { return run_stage<MarkupScanner>(t); }
Text collapse_spaces(const Text& t) { return run_stage<SpaceCollapser>(t); }
Text trim_line_spaces(const Text& t) { return run_stage<TrimPair>(t); }
Text limit_blank_lines(const Text& t) { return run_stage<BlankLineLimiter>(t); }
Text decode_entities(const Text& t) { return run_rewriter(t, kEntities); }

StripResult strip_markup(const Text& document, int32_t max_length) noexcept {
  try {
    // Real pages lose most of their bytes; the builder grows as needed.
    TextBuilder out(max_length, static_cast<size_t>(document.length()) / 4 + 64);
    Sink sink(out);
    PrefixRewriter<Sink> entities(sink, kEntities);
    BlankLineLimiter<decltype(entities)> blank_lines(entities);
    SpaceAfterBreakTrimmer<decltype(blank_lines)> after_break(blank_lines);
    SpaceBeforeBreakTrimmer<decltype(after_break)> before_break(after_break);
    SpaceCollapser<decltype(before_break)> spaces(before_break);
    MarkupScanner<decltype(spaces)> scanner(spaces);
    PrefixRewriter<decltype(scanner)> block_breaks(scanner, kBlockBreaks);
    LineBreakNormalizer<decltype(block_breaks)> line_breaks(block_breaks);
    ScriptCutter<decltype(line_breaks)> scripts(line_breaks, document.view());
    // The cutter looks for markers in the input as it stands: they hold no
    // line-end bytes, so they sit exactly where they would after the line
    // ends are made uniform, and cut() keeps a CR and an LF that a cut
    // brings together apart, as two line ends.
    scripts.run();
    line_breaks.finish();
    return {out.finish(), StripStatus::kOk};
  } catch (const TextTooLong&) {
    return {Text(), StripStatus::kTooLong};
  } catch (const std::bad_alloc&) {
    return {Text(), StripStatus::kOutOfMemory};
  }
}

}  // namespace brindlex
