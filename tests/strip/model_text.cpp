// SPDX-License-Identifier: MIT
// The text operations of the naive model, with the two-way search they
// share. Kept here, out of the product library, since nothing else uses them.
#include "tests/strip/model_text.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace brindlex::model {
namespace {

// The critical factorisation of a two-way search: the start of the
// maximal suffix of `x` under one byte order (`reversed` flips it), minus
// one, and that suffix's period in `*period`.
ptrdiff_t maximal_suffix(std::string_view x, bool reversed, size_t* period) {
  const ptrdiff_t m = static_cast<ptrdiff_t>(x.size());
  ptrdiff_t ms = -1;  // the suffix starts at ms + 1
  ptrdiff_t j = 0;
  ptrdiff_t k = 1;
  ptrdiff_t p = 1;
  while (j + k < m) {
    const unsigned char a = static_cast<unsigned char>(x[static_cast<size_t>(j + k)]);
    const unsigned char b = static_cast<unsigned char>(x[static_cast<size_t>(ms + k)]);
    if (reversed ? a > b : a < b) {
      j += k;
      k = 1;
      p = j - ms;
    } else if (a == b) {
      if (k != p) {
        ++k;
      } else {
        j += p;
        k = 1;
      }
    } else {
      ms = j;
      j = ms + 1;
      k = p = 1;
    }
  }
  *period = static_cast<size_t>(p);
  return ms;
}

// 0-based index of the first occurrence of `needle` in `hay` at or after
// `from`, or npos. `needle` is not empty. A two-way search: linear in
// hay.size() + needle.size() on every input, with no allocation.
size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
  assert(!needle.empty());
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const char* const y = hay.data() + from;
  const ptrdiff_t n = static_cast<ptrdiff_t>(hay.size() - from);
  const char* const x = needle.data();
  const ptrdiff_t m = static_cast<ptrdiff_t>(needle.size());
  if (m == 1) {
    const void* hit = std::memchr(y, x[0], static_cast<size_t>(n));
    return hit == nullptr ? std::string_view::npos
                          : static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
  }
  size_t p1 = 0;
  size_t p2 = 0;
  const ptrdiff_t i1 = maximal_suffix(needle, false, &p1);
  const ptrdiff_t i2 = maximal_suffix(needle, true, &p2);
  const ptrdiff_t ell = i1 > i2 ? i1 : i2;  // the critical position, minus one
  ptrdiff_t per = static_cast<ptrdiff_t>(i1 > i2 ? p1 : p2);
  const auto found = [&](ptrdiff_t j) { return from + static_cast<size_t>(j); };
  assert(ell + 1 + per <= m);  // the period of a suffix fits in it
  if (std::memcmp(x, x + per, static_cast<size_t>(ell + 1)) == 0) {
    // The needle is periodic: remember how much of its start matched.
    ptrdiff_t memory = -1;
    for (ptrdiff_t j = 0; j <= n - m;) {
      ptrdiff_t i = (ell > memory ? ell : memory) + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - ell;
        memory = -1;
        continue;
      }
      i = ell;
      while (i > memory && x[i] == y[i + j]) --i;
      if (i <= memory) return found(j);
      j += per;
      memory = m - per - 1;
    }
  } else {
    per = (ell + 1 > m - ell - 1 ? ell + 1 : m - ell - 1) + 1;
    for (ptrdiff_t j = 0; j <= n - m;) {
      ptrdiff_t i = ell + 1;
      while (i < m && x[i] == y[i + j]) ++i;
      if (i < m) {
        j += i - ell;
        continue;
      }
      i = ell;
      while (i >= 0 && x[i] == y[i + j]) --i;
      if (i < 0) return found(j);
      j += per;
    }
  }
  return std::string_view::npos;
}

}  // namespace

int32_t length(const Text& t) noexcept { return t.length(); }

Text concat(const Text& a, const Text& b) {
  TextBuilder out(kMaxTextLength,
                  static_cast<size_t>(a.length()) + static_cast<size_t>(b.length()));
  out.append(a.view());
  out.append(b.view());
  return out.finish();
}

Text substring(const Text& t, int32_t start, int32_t count) {
  assert(start >= 1 && count >= 0);
  if (start > t.length()) return Text();
  const int32_t available = t.length() - start + 1;
  return Text(t.view().substr(static_cast<size_t>(start - 1),
                              static_cast<size_t>(count < available ? count : available)));
}

int32_t find(const Text& t, const Text& needle, int32_t start) noexcept {
  assert(start >= 1);
  if (t.empty()) return 0;
  if (needle.empty()) return start;
  if (start > t.length()) return 0;
  const size_t hit = find_bytes(t.view(), needle.view(), static_cast<size_t>(start - 1));
  return hit == std::string_view::npos ? 0 : static_cast<int32_t>(hit + 1);
}

// Two passes over t: one counts the occurrences so that the result is
// allocated once at its exact size, the second copies.
Text replace_all(const Text& t, const Text& match, const Text& replacement) {
  if (match.empty() || t.empty() || t.length() < match.length()) return t;
  const std::string_view hay = t.view();
  const std::string_view needle = match.view();
  int64_t occurrences = 0;
  for (size_t at = find_bytes(hay, needle, 0); at != std::string_view::npos;
       at = find_bytes(hay, needle, at + needle.size())) {
    ++occurrences;
  }
  if (occurrences == 0) return t;
  const int64_t size = static_cast<int64_t>(hay.size()) +
                       occurrences * (static_cast<int64_t>(replacement.length()) - match.length());
  if (size > kMaxTextLength) throw TextTooLong();
  TextBuilder out(kMaxTextLength, static_cast<size_t>(size));
  size_t done = 0;
  for (size_t at = find_bytes(hay, needle, 0); at != std::string_view::npos;
       at = find_bytes(hay, needle, at + needle.size())) {
    out.append(hay.substr(done, at - done));
    out.append(replacement.view());
    done = at + needle.size();
  }
  out.append(hay.substr(done));
  assert(out.size() == static_cast<size_t>(size));
  return out.finish();
}

}  // namespace brindlex::model
