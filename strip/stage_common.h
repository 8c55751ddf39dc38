// SPDX-License-Identifier: MIT
// What every stage machine of the engine shares, for the engine's own
// sources only (not part of the public interface).
//
// Every stage takes its input as a sequence of byte spans (feed) and hands
// its output on to the next stage, also as spans, holding back at most a few
// bytes of lookahead; finish() ends the input. Each stage is exact on its
// own: chained to a Sink it gives precisely the result of its textual rule,
// on any input. ScriptCutter is the exception in shape: it needs random
// access to the whole input and drives the stage after it.
#ifndef BRINDLEX_STRIP_STAGE_COMMON_H
#define BRINDLEX_STRIP_STAGE_COMMON_H

#include <cassert>
#include <cstddef>
#include <cstring>
#include <string_view>

#include <brindlex/strip.h>

#include "strip/vector_scan.h"
#include "text/text_ops.h"

namespace brindlex::stages {

constexpr std::string_view kScriptOpen = "<script";
constexpr std::string_view kScriptClose = "</script>";
constexpr std::string_view kLineBreak = "\r\n";
constexpr std::string_view kSpace = " ";
constexpr char kCr = '\r';
constexpr char kLf = '\n';
// limit_blank_lines leaves at most this many line breaks in a row: one
// empty line between two lines of text.
constexpr int kMostLineBreaks = 2;

// One rewrite of a PrefixRewriter: occurrences of `match` become
// `replacement`.
struct Rewrite {
  std::string_view match;
  std::string_view replacement;
};

// The longest `match` of a table: what a machine must hold back at most.
template <size_t N>
constexpr size_t longest_match(const Rewrite (&table)[N]) {
  size_t longest = 0;
  for (const Rewrite& row : table)
    longest = row.match.size() > longest ? row.match.size() : longest;
  return longest;
}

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

// How a block-tag prefix stands after a "<": the bytes that follow it
// decide, and at most four are needed.
enum class Prefix { kNo, kYes, kMore };

// Rewrites every occurrence of a table of byte strings that all begin with
// the same lead byte and hold it nowhere else. Such occurrences can neither
// overlap nor be created by a rewrite, so one left-to-right pass gives the
// same result as one whole-text replacement per table row, in any order.
// `kHold` is the longest match of the tables it is given.
template <class Next, size_t kHold>
class PrefixRewriter {
 public:
  template <size_t N>
  PrefixRewriter(Next& next, const Rewrite (&table)[N])
      : next_(next), table_(table), rows_(N), lead_(table[0].match[0]) {
    for ([[maybe_unused]] const Rewrite& row : table) {
      assert(row.match[0] == lead_ && row.match.size() <= kHold);
      assert(row.match.find(lead_, 1) == std::string_view::npos);
    }
  }

  void feed(const char* p, size_t count) {
    const char* const end = p + count;
    while (p < end) {
      if (candidate_size_ == 0) {
        const char* q =
            static_cast<const char*>(std::memchr(p, lead_, static_cast<size_t>(end - p)));
        if (q == nullptr) {
          next_.feed(p, static_cast<size_t>(end - p));
          return;
        }
        next_.feed(p, static_cast<size_t>(q - p));
        candidate_[candidate_size_++] = *q;
        p = q + 1;
        continue;
      }
      candidate_[candidate_size_++] = *p++;
      const std::string_view candidate(candidate_, candidate_size_);
      bool may_grow = false;
      for (size_t i = 0; i < rows_; ++i) {
        const std::string_view match = table_[i].match;
        if (match == candidate) {
          put(next_, table_[i].replacement);
          candidate_size_ = 0;
          may_grow = true;
          break;
        }
        if (match.size() > candidate_size_ && match.substr(0, candidate_size_) == candidate) may_grow = true;
      }
      if (!may_grow) {
        // The last byte broke the candidate. Only a lead byte can begin a
        // new one, and the held bytes before it cannot.
        const bool restart = candidate_[candidate_size_ - 1] == lead_;
        next_.feed(candidate_, restart ? candidate_size_ - 1 : candidate_size_);
        candidate_size_ = 0;
        if (restart) candidate_[candidate_size_++] = lead_;
      }
    }
  }
  void finish() {
    next_.feed(candidate_, candidate_size_);
    candidate_size_ = 0;
    next_.finish();
  }

 private:
  Next& next_;
  const Rewrite* table_;
  size_t rows_;
  char lead_;
  char candidate_[kHold];  // the bytes from a lead byte on that may still match a row
  size_t candidate_size_ = 0;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_STAGE_COMMON_H
