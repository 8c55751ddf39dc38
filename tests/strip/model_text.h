// SPDX-License-Identifier: MIT
// The operations on texts that the naive model is written in, with their
// exact edge behaviour. Positions are 1-based; searches return 0 for "not
// found". The product has no use for them: they live with the model.
//
// Failure model: an operation whose result would be longer than
// kMaxTextLength throws TextTooLong; memory that cannot be had throws
// std::bad_alloc. Nothing else ever fails: positions outside a text are
// resolved by the rules of each operation, never reported.
#ifndef BRINDLEX_TESTS_STRIP_MODEL_TEXT_H
#define BRINDLEX_TESTS_STRIP_MODEL_TEXT_H

#include <cstdint>

#include "text/text_ops.h"

namespace brindlex::model {

// t.length(), as the model's rules write it.
int32_t length(const Text& t) noexcept;
// The bytes of a followed by the bytes of b.
Text concat(const Text& a, const Text& b);
// At most `count` bytes from `start` (>= 1) on; the empty text when start
// lies beyond the end. A count of kMaxTextLength gives the rest.
Text substring(const Text& t, int32_t start, int32_t count);
// Position of the first whole occurrence of `needle` at or after `start`
// (>= 1), or 0. An empty t gives 0; otherwise an empty needle gives start.
int32_t find(const Text& t, const Text& needle, int32_t start = 1) noexcept;
// Every non-overlapping occurrence of `match`, taken left to right, replaced
// by `replacement`; inserted bytes are never searched again. An empty match
// changes nothing. Counts first, then builds the result in one allocation.
Text replace_all(const Text& t, const Text& match, const Text& replacement);

}  // namespace brindlex::model

#endif  // BRINDLEX_TESTS_STRIP_MODEL_TEXT_H
