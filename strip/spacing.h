// SPDX-License-Identifier: MIT
// The machines of line ends, spaces and blank lines: normalize_line_breaks,
// collapse_spaces, trim_line_spaces (two machines) and limit_blank_lines.
#ifndef BRINDLEX_STRIP_SPACING_H
#define BRINDLEX_STRIP_SPACING_H

#include <cstddef>
#include <cstring>

#include "strip/stage_common.h"

namespace brindlex::stages {

// First CR or LF in [p, end), or end.
inline const char* find_line_end(const char* p, const char* end) {
  return find_either<BaselinePath>(p, end, kCr, kLf);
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
      if (space_cr_held_ == 0) {
        const char* q = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        if (q == nullptr) {
          next_.feed(p, static_cast<size_t>(end - p));
          return;
        }
        next_.feed(p, static_cast<size_t>(q - p));
        space_cr_held_ = 1;  // " "
        p = q + 1;
      } else if (space_cr_held_ == 1) {
        if (*p == kCr) {
          space_cr_held_ = 2;  // " \r"
          ++p;
        } else {
          put(next_, kSpace);  // not followed by CR: keep it
          space_cr_held_ = 0;           // and look at this byte afresh
        }
      } else {
        if (*p == kLf) {
          put(next_, kLineBreak);  // the space goes
          ++p;
        } else {
          next_.feed(" \r", 2);
        }
        space_cr_held_ = 0;
      }
    }
  }
  void finish() {
    next_.feed(" \r", static_cast<size_t>(space_cr_held_));
    space_cr_held_ = 0;
    next_.finish();
  }

 private:
  Next& next_;
  int space_cr_held_ = 0;  // how many bytes of " \r" are held back: 0, 1 or 2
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
          if (pairs_ < kMostLineBreaks) {  // the pairs past the limit go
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
  int pairs_ = 0;  // pairs passed on in the current run, at most kMostLineBreaks
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_SPACING_H
