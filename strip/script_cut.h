// SPDX-License-Identifier: MIT
// The script cut (remove_script_blocks), run on the whole input.
#ifndef BRINDLEX_STRIP_SCRIPT_CUT_H
#define BRINDLEX_STRIP_SCRIPT_CUT_H

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "strip/stage_common.h"

namespace brindlex::stages {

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
//
// Each piece of the chain is a prefix of "<script", so the chain is held as
// the pieces' lengths, one byte each: a cut that completes the last piece
// pops it, and every test at the join compares a few bytes of the input
// with a fixed marker. Nothing is searched again and no byte of the chain
// is copied until it is passed on. A long chain costs a byte a piece of
// one to six bytes, in a vector that grows geometrically; on real pages it
// stays empty or a few pieces long.
template <class Next, class V = BaselinePath>
class ScriptCutter {
 public:
  ScriptCutter(Next& next, std::string_view input) : next_(next), in_(input) {}

  void run() {
    while (cut_once()) {
    }
    release(pieces_.size());
    pass_on(in_.substr(pos_));
  }

 private:
  // A piece holds at most this many bytes: one more would be a marker.
  static constexpr size_t kLongestPiece = kScriptOpen.size() - 1;
  // The longest partial closing marker: the most kept bytes that, with the
  // input after them, can make one.
  static constexpr size_t kTail = kScriptClose.size() - 1;
  // piece_ends_at compares a piece as the last bytes of one machine word.
  static constexpr size_t kWordBytes = sizeof(uint64_t);
  static_assert(kLongestPiece <= kWordBytes, "a piece fits in the word compare");
  // release() rebuilds pieces in a buffer of this many bytes on the stack,
  // passing it on whenever it fills: a few calls for a long chain.
  static constexpr size_t kReleaseBatch = 1024;
  // release_unreachable() lets the chain grow to twice what the remaining
  // input can reach plus this many pieces before it releases, so that each
  // release is paid for by as many pieces as it passes on.
  static constexpr size_t kReleaseHysteresis = 64;

  // One round of the rule; false when the rule stops.
  bool cut_once() {
    if (close_at_join()) return false;  // the first closing marker comes first
    const bool joined = open_at_join();
    size_t open = 0;  // in in_, when not at the join
    if (!joined) {
      open = find_marker<V>(in_, kScriptOpen, pos_);
      if (open == std::string_view::npos) return false;
    }
    const size_t close = find_marker<V>(in_, kScriptClose, pos_);
    if (close == std::string_view::npos) return false;
    if (joined) {
      pieces_.pop_back();  // the completed piece goes with the cut
    } else {
      if (close < open) return false;
      keep(in_.substr(pos_, open - pos_));
    }
    pos_ = close + kScriptClose.size();
    next_.cut();
    release_unreachable();
    return true;
  }

  // Whether the `count` bytes at `p` begin with `prefix`. A byte loop: the
  // markers are a few bytes long and most tests fail on the first byte, so
  // a library call would cost more than the compare.
  static bool begins_with(const char* p, size_t count, std::string_view prefix) {
    if (count < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (p[i] != prefix[i]) return false;
    }
    return true;
  }
  static bool begins_with(std::string_view bytes, std::string_view prefix) {
    return begins_with(bytes.data(), bytes.size(), prefix);
  }

  // What follows the first `have` bytes of `marker` (have <= its size),
  // without the bounds check of substr.
  static std::string_view rest(std::string_view marker, size_t have) {
    return {marker.data() + have, marker.size() - have};
  }

  // Whether the input at pos_ goes on with `bytes`.
  bool input_continues(std::string_view bytes) const {
    return begins_with(in_.data() + pos_, in_.size() - pos_, bytes);
  }

  // Whether the last piece and the input at pos_ make "<script". Only the
  // last piece can: each piece has one "<", and the marker has one.
  bool open_at_join() const {
    return !pieces_.empty() && input_continues(rest(kScriptOpen, pieces_.back()));
  }

  // Whether the kept text's end and the input at pos_ make "</script>". With
  // a chain, the partial closing marker can only be its last piece, and only
  // the piece "<" is one ("/" is in no piece); without, it is the end of the
  // final text, whose length `closing_` holds.
  bool close_at_join() const {
    if (!pieces_.empty()) {
      return pieces_.back() == 1 && input_continues(rest(kScriptClose, 1));
    }
    return closing_ != 0 && input_continues(rest(kScriptClose, closing_));
  }

  // The length of the piece whose last byte is `c`, or 0 when no piece
  // ends in it: the bytes of "<scrip" are all different.
  static size_t piece_ending_in(char c) {
    static constexpr auto kLength = [] {
      std::array<uint8_t, 256> table{};
      for (size_t i = 0; i < kLongestPiece; ++i) {
        table[static_cast<unsigned char>(kScriptOpen[i])] = static_cast<uint8_t>(i + 1);
      }
      return table;
    }();
    return kLength[static_cast<unsigned char>(c)];
  }

  // Whether the `length` bytes (1 to kLongestPiece) before `end` make a
  // piece. Keeping a long run of pieces reads each of them, so where a
  // word's bytes stand before `end` (from `begin` on) this is one masked
  // compare of a word: the piece's bytes are its last ones.
  static bool piece_ends_at(const char* begin, const char* end, size_t length) {
    struct Words {
      uint64_t piece[kLongestPiece + 1];
      uint64_t mask[kLongestPiece + 1];
    };
    static constexpr Words kWords = [] {
      Words words{};
      for (size_t size = 1; size <= kLongestPiece; ++size) {
        std::array<unsigned char, kWordBytes> piece{};
        std::array<unsigned char, kWordBytes> mask{};
        for (size_t i = 0; i < size; ++i) {
          piece[kWordBytes - size + i] = static_cast<unsigned char>(kScriptOpen[i]);
          mask[kWordBytes - size + i] = 0xff;
        }
        words.piece[size] = std::bit_cast<uint64_t>(piece);
        words.mask[size] = std::bit_cast<uint64_t>(mask);
      }
      return words;
    }();
    if (static_cast<size_t>(end - begin) < kWordBytes) return begins_with(end - length, length, {kScriptOpen.data(), length});
    uint64_t word = 0;
    std::memcpy(&word, end - kWordBytes, sizeof word);
    return (word & kWords.mask[length]) == kWords.piece[length];
  }

  // The position of the last "<" in bytes[from, to), or npos.
  static size_t last_lt(std::string_view bytes, size_t from, size_t to) {
    while (to > from) {
      if (bytes[--to] == '<') return to;
    }
    return std::string_view::npos;
  }

  // Appends kept input bytes, which hold no marker and do not complete the
  // last piece. Their trailing pieces join the chain; the bytes before
  // those either lengthen the last piece ("<s" and "cr" make "<scr", which
  // a later cut could complete) or end the chain, which then is final.
  void keep(std::string_view bytes) {
    // The trailing pieces, read from the end: the last byte of each tells
    // its length. They are appended last first, then turned round.
    const size_t old = pieces_.size();
    size_t start = bytes.size();  // where the trailing pieces begin
    while (start > 0) {
      const size_t length = piece_ending_in(bytes[start - 1]);
      if (length == 0 || length > start ||
          !piece_ends_at(bytes.data(), bytes.data() + start, length)) {
        break;
      }
      pieces_.push_back(static_cast<uint8_t>(length));
      start -= length;
    }
    std::reverse(pieces_.begin() + static_cast<std::ptrdiff_t>(old), pieces_.end());
    const std::string_view lead = bytes.substr(0, start);
    if (lead.empty()) return;
    if (old != 0 && pieces_[old - 1] + lead.size() <= kLongestPiece &&
        begins_with(rest(kScriptOpen, pieces_[old - 1]), lead)) {
      pieces_[old - 1] = static_cast<uint8_t>(pieces_[old - 1] + lead.size());
    } else {
      release(old);
      pass_on(lead);
    }
  }

  // Each later cut that takes a piece of the chain needs at least the rest
  // of "<script" and a "</script>" from the input, so pieces beyond what the
  // remaining input can pay for are final. Releasing them (in batches, to
  // keep the work linear) bounds the chain by the input left; on real
  // pages the chain is a few pieces at most.
  void release_unreachable() {
    const size_t reachable = (in_.size() - pos_) / (1 + kScriptClose.size());
    if (pieces_.size() > 2 * reachable + kReleaseHysteresis) release(pieces_.size() - reachable);
  }

  // Passes on the first `count` pieces, rebuilt from their lengths, and
  // drops them from the chain.
  void release(size_t count) {
    char batch[kReleaseBatch];
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      if (sizeof batch - used < kScriptOpen.size()) {
        pass_on(std::string_view(batch, used));
        used = 0;
      }
      // A fixed-size copy; the bytes past the piece are overwritten next.
      std::memcpy(batch + used, kScriptOpen.data(), kScriptOpen.size());
      used += pieces_[i];
    }
    pass_on(std::string_view(batch, used));
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(count));
  }

  // Hands bytes of the final text on, and updates `closing_`.
  void pass_on(std::string_view bytes) {
    if (bytes.empty()) return;
    next_.feed(bytes.data(), bytes.size());
    closing_ = closing_after(closing_, bytes);
  }

  // The length of the partial closing marker ("<", "</", ... "</script")
  // that ends a text whose end was one of length `before`, once `bytes` is
  // appended. There is at most one: such a marker has one "<", at its start.
  static size_t closing_after(size_t before, std::string_view bytes) {
    const size_t from = bytes.size() > kTail ? bytes.size() - kTail : 0;
    const size_t lt = last_lt(bytes, from, bytes.size());
    if (lt != std::string_view::npos) {
      return begins_with(kScriptClose, bytes.substr(lt)) ? bytes.size() - lt : 0;
    }
    if (before == 0 || before + bytes.size() > kTail) return 0;
    return begins_with(rest(kScriptClose, before), bytes) ? before + bytes.size() : 0;
  }

  Next& next_;
  const std::string_view in_;
  size_t pos_ = 0;               // the input from here on is not yet looked at
  std::vector<uint8_t> pieces_;  // the chain: the lengths of its pieces, in order
  size_t closing_ = 0;           // the length of the partial closing marker ending the final text
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_SCRIPT_CUT_H
