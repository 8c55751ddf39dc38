// SPDX-License-Identifier: MIT
// Byte searches over 16 or 32 bytes at a time, for the engine's own sources.
//
// Each way of running them is a path type (ScalarPath, Sse2Path, Avx2Path)
// with the same few block operations; the searches and the fused pass are
// templates over the path, so every path runs the same algorithm and can
// only differ in how many bytes one step looks at. strip_markup picks the
// best path the processor has, once; tests and benchmarks can force any
// path this build and processor can run.
#ifndef BRINDLEX_STRIP_VECTOR_SCAN_H
#define BRINDLEX_STRIP_VECTOR_SCAN_H

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

// SSE2 is part of every x86-64 processor; GCC and Clang say so with
// __SSE2__, MSVC with _M_X64 / _M_AMD64. AVX2 code is compiled on x86-64 and
// run only where the processor has it.
#if defined(__SSE2__) || ((defined(_M_X64) || defined(_M_AMD64)) && !defined(_M_ARM64EC))
#define BRINDLEX_HAVE_SSE2 1
#include <emmintrin.h>
#else
#define BRINDLEX_HAVE_SSE2 0
#endif
// Not with GCC for Windows, which does not align the stack for the 32-byte
// spills of AVX code (GCC bug 54412).
#if BRINDLEX_HAVE_SSE2 && (defined(__x86_64__) || defined(_M_X64) || defined(_M_AMD64)) && \
    !defined(__MINGW32__)
#define BRINDLEX_HAVE_AVX2 1
#include <immintrin.h>
#else
#define BRINDLEX_HAVE_AVX2 0
#endif

// GCC and Clang compile a function for AVX2 only when told so, function by
// function. The AVX2 pass is one function marked whole: `flatten` pulls
// everything it calls into it, so all of it is AVX2 code and no inline
// function shared with the other paths is. The block operations take and
// return only bytes, pointers and bit masks, never a vector, so they stay
// correct even where the compiler leaves one of them outlined. MSVC
// compiles AVX2 intrinsics anywhere.
#if defined(__GNUC__) || defined(__clang__)
#define BRINDLEX_AVX2 [[gnu::target("avx2")]]
#define BRINDLEX_AVX2_WHOLE [[gnu::target("avx2"), gnu::flatten]]
#define BRINDLEX_ALWAYS_INLINE [[gnu::always_inline]] inline
#elif defined(_MSC_VER)
#define BRINDLEX_AVX2
#define BRINDLEX_AVX2_WHOLE
#define BRINDLEX_ALWAYS_INLINE __forceinline
#else
#define BRINDLEX_AVX2
#define BRINDLEX_AVX2_WHOLE
#define BRINDLEX_ALWAYS_INLINE inline
#endif

namespace brindlex::stages {

enum class VectorPath : unsigned char { kScalar, kSse2, kAvx2 };

// "scalar", "sse2" or "avx2".
const char* vector_path_name(VectorPath path) noexcept;
// The paths this build can run on this processor, scalar first, best last.
std::span<const VectorPath> available_vector_paths() noexcept;
// The path strip_markup takes: the best available unless forced.
VectorPath active_vector_path() noexcept;
// For tests and benchmarks: strip_markup takes `path` from now on. Returns
// false, and changes nothing, when `path` is not available.
bool force_vector_path(VectorPath path) noexcept;

// One byte at a time: the reference every vector path must equal.
struct ScalarPath {
  static constexpr VectorPath kPath = VectorPath::kScalar;
  static constexpr size_t kWidth = 0;
};

// A vector path has kWidth and two block operations, on the kWidth bytes at
// p (which must all be readable):
//   any_of(p, c...)           bit i set when p[i] is one of the bytes c;
//   triple(p, first, d, mid, e, last)
//                             bit i set when p[i] == first, p[i + d] == mid
//                             and p[i + e] == last (d < e; the bytes up to
//                             p + e + kWidth - 1 must be readable).
#if BRINDLEX_HAVE_SSE2
struct Sse2Path {
  static constexpr VectorPath kPath = VectorPath::kSse2;
  static constexpr size_t kWidth = 16;
  template <class... Bytes>
  static uint32_t any_of(const char* p, Bytes... c) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(x, _mm_set1_epi8(c)))), ...);
    return static_cast<uint32_t>(_mm_movemask_epi8(hits));
  }
  static uint32_t triple(const char* p, char first, size_t d, char mid, size_t e, char last) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + d));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + e));
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(a, _mm_set1_epi8(first)),
                                                      _mm_cmpeq_epi8(b, _mm_set1_epi8(mid))),
                                        _mm_cmpeq_epi8(c, _mm_set1_epi8(last)))));
  }
};
using BaselinePath = Sse2Path;
#else
using BaselinePath = ScalarPath;
#endif

#if BRINDLEX_HAVE_AVX2
struct Avx2Path {
  static constexpr VectorPath kPath = VectorPath::kAvx2;
  static constexpr size_t kWidth = 32;
  template <class... Bytes>
  BRINDLEX_AVX2 static uint32_t any_of(const char* p, Bytes... c) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i hits = _mm256_setzero_si256();
    ((hits = _mm256_or_si256(hits, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(c)))), ...);
    return static_cast<uint32_t>(_mm256_movemask_epi8(hits));
  }
  BRINDLEX_AVX2 static uint32_t triple(const char* p, char first, size_t d, char mid, size_t e,
                                       char last) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + d));
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + e));
    return static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(first)),
                                          _mm256_cmpeq_epi8(b, _mm256_set1_epi8(mid))),
                         _mm256_cmpeq_epi8(c, _mm256_set1_epi8(last)))));
  }
};
#endif

// The longest step of any path: room a vector store may write past its run.
inline constexpr size_t kWidestStep = 32;
#if BRINDLEX_HAVE_AVX2
static_assert(Avx2Path::kWidth <= kWidestStep);
#endif

// First byte in [p, end) equal to a or b, or end.
template <class V>
const char* find_either(const char* p, const char* const end, char a, char b) {
  if constexpr (V::kWidth != 0) {
    for (; static_cast<size_t>(end - p) >= V::kWidth; p += V::kWidth) {
      const uint32_t hits = V::any_of(p, a, b);
      if (hits != 0) return p + std::countr_zero(hits);
    }
  }
  while (p < end && *p != a && *p != b) ++p;
  return p;
}

// First byte in [p, end) equal to c, or null. One vector block is looked at
// inline, where most short searches (a comment's "-->") end and a library
// call would cost more than the search; a longer one goes to the library.
template <class V>
const char* find_byte(const char* p, const char* const end, char c) {
  if constexpr (V::kWidth != 0) {
    if (static_cast<size_t>(end - p) >= V::kWidth) {
      if (const uint32_t hits = V::any_of(p, c)) return p + std::countr_zero(hits);
      p += V::kWidth;
    }
  }
  return static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

// Bit i set when bits 0..i of `bits` hold an odd number of ones: over a
// mask of quote bytes, the bytes that stand inside a quoted value (an
// opening quote counts as inside, a closing one as outside).
constexpr uint32_t prefix_parity(uint32_t bits) {
  bits ^= bits << 1;
  bits ^= bits << 2;
  bits ^= bits << 4;
  bits ^= bits << 8;
  bits ^= bits << 16;
  return bits;
}

// Inside a tag: the byte just past the ">" that closes it, or null when
// [p, end) does not close it. A ">" inside a double-quoted value does not
// close a tag; `in_quote` carries whether p stands in one, in and out. The
// vector paths settle a whole block of quotes and ">"s at once, so a tag
// with many quoted values costs no more steps than one without.
template <class V>
const char* tag_end(const char* p, const char* const end, bool& in_quote) {
  if constexpr (V::kWidth != 0) {
    for (; static_cast<size_t>(end - p) >= V::kWidth; p += V::kWidth) {
      const uint32_t quotes = V::any_of(p, '"');
      const uint32_t all_closes = V::any_of(p, '>');
      // Most tags hold no quote before their ">": settled without the
      // parity, which is the longest step of the chain from p to the end.
      const uint32_t first_close = all_closes & (0 - all_closes);
      if (!in_quote && first_close != 0 && (quotes & (first_close - 1)) == 0) {
        return p + std::countr_zero(all_closes) + 1;
      }
      const uint32_t inside = prefix_parity(quotes) ^ (in_quote ? ~uint32_t{0} : 0);
      const uint32_t closes = all_closes & ~inside;
      if (closes != 0) {
        in_quote = false;
        return p + std::countr_zero(closes) + 1;
      }
      in_quote ^= (std::popcount(quotes) & 1) != 0;
    }
  }
  for (; p < end; ++p) {
    if (*p == '"') {
      in_quote = !in_quote;
    } else if (*p == '>' && !in_quote) {
      return p + 1;
    }
  }
  return nullptr;
}

// 0-based index of the first whole occurrence of `marker` (at least three
// bytes) in `hay` at or after `from`, or npos. The vector paths test the
// marker's first, middle and last byte at every position of a block at
// once and compare the rest only where all three match: on real pages a
// "<" with a ">" eight bytes on is common, with a "c" four bytes on as
// well it is rare.
template <class V>
size_t find_marker(std::string_view hay, std::string_view marker, size_t from) {
  const size_t m = marker.size();
  assert(m >= 3);
  if (from > hay.size() || m > hay.size() - from) return std::string_view::npos;
  if constexpr (V::kWidth != 0) {
    const char* const base = hay.data();
    const size_t mid = m / 2;
    size_t i = from;
    // Each block covers starts i .. i + kWidth - 1, whose last bytes must lie in hay.
    for (; hay.size() - i >= m - 1 + V::kWidth; i += V::kWidth) {
      uint32_t hits = V::triple(base + i, marker.front(), mid, marker[mid], m - 1, marker.back());
      for (; hits != 0; hits &= hits - 1) {
        const size_t at = i + static_cast<size_t>(std::countr_zero(hits));
        if (std::memcmp(base + at + 1, marker.data() + 1, m - 2) == 0) return at;
      }
    }
    from = i;
  }
  return hay.find(marker, from);
}

}  // namespace brindlex::stages

#endif  // BRINDLEX_STRIP_VECTOR_SCAN_H
