// The script cut (remove_script_blocks), run on the whole input.
#ifndef BRINDLEX_STRIP_SCRIPT_CUT_H
#define BRINDLEX_STRIP_SCRIPT_CUT_H

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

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
template <class Next, class V = BaselinePath>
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
  // Kept bytes that, with the input after them, can make a closing marker.
  static constexpr size_t kTail = kScriptClose.size() - 1;

  // One round of the rule; false when the rule stops.
  bool cut_once() {
    if (close_at_join()) return false;     // the first closing marker comes first
    size_t open = std::string_view::npos;  // in in_; npos when at the join
    if (!open_at_join()) {
      open = find_marker<V>(in_, kScriptOpen, pos_);
      if (open == std::string_view::npos) return false;
    }
    const size_t close = find_marker<V>(in_, kScriptClose, pos_);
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
    char last[kTail];
    size_t n = 0;
    // The last bytes of the kept text: the final bytes passed on, then the chain.
    const std::string_view chain(chain_);
    const size_t from_chain = chain.size() < kTail ? chain.size() : kTail;
    const size_t from_tail = tail_size_ < kTail - from_chain ? tail_size_ : kTail - from_chain;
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
    // The bytes before those pieces may still lengthen the chain's last
    // piece ("<s" and "cr"), which a later cut could then complete;
    // otherwise they end the chain.
    const std::string_view lead = bytes.substr(0, chain_start);
    if (lengthens_last_piece(lead)) {
      chain_.append(lead);
    } else if (!lead.empty()) {
      pass_on(chain_);
      chain_.clear();
      chain_pieces_ = 0;
      pass_on(lead);
    }
    const std::string_view pieces = bytes.substr(chain_start);
    chain_.append(pieces);
    for (const char c : pieces) chain_pieces_ += c == '<';
  }

  // Whether the chain's last piece followed by `bytes` is still a partial
  // opening marker.
  bool lengthens_last_piece(std::string_view bytes) const {
    const size_t lt = chain_.rfind('<');
    if (bytes.empty() || lt == std::string::npos) return false;
    const size_t have = chain_.size() - lt;
    return have + bytes.size() < kScriptOpen.size() &&
           bytes == kScriptOpen.substr(have, bytes.size());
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
    // Keep the last kTail bytes passed on, for markers formed across the join.
    if (bytes.size() >= kTail) {
      std::memcpy(tail_, bytes.data() + bytes.size() - kTail, kTail);
      tail_size_ = kTail;
    } else {
      const size_t keep_old = tail_size_ + bytes.size() > kTail ? kTail - bytes.size() : tail_size_;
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
  char tail_[kTail];
  size_t tail_size_ = 0;
};

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_SCRIPT_CUT_H
