// SPDX-License-Identifier: MIT
// Byte searches over 16 or 32 bytes at a time and the masks of 64-byte
// blocks, for the engine's own sources.
//
// Each way of running them is a path type (ScalarPath, Sse2Path, Avx2Path,
// Avx512Path) with the same few block operations; the searches and the
// fused pass are templates over the path, so every path runs the same
// algorithm and can only differ in how many bytes one step looks at and how
// it computes a block's masks. strip_markup picks the best path the
// processor and the operating system have, once; tests and benchmarks can
// force any path this build and processor can run.
#ifndef BRINDLEX_STRIP_VECTOR_SCAN_H
#define BRINDLEX_STRIP_VECTOR_SCAN_H

#include <array>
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
// AVX-512 (BW for the byte compares, VBMI2 for the byte compaction) where
// the compiler can target it function by function.
#if BRINDLEX_HAVE_AVX2 && (defined(__GNUC__) || defined(__clang__))
#define BRINDLEX_HAVE_AVX512 1
#else
#define BRINDLEX_HAVE_AVX512 0
#endif

// GCC and Clang compile a function for AVX2 only when told so, function by
// function. The AVX2 pass is one function marked whole: `flatten` pulls
// everything it calls into it, so all of it is AVX2 code and no inline
// function shared with the other paths is. The block operations take and
// return only bytes, pointers and bit masks, never a vector, so they stay
// correct even where the compiler leaves one of them outlined. MSVC
// compiles AVX2 intrinsics anywhere.
// The AVX2 path also takes the carry-less multiply, population count and
// bit-manipulation instructions that every processor with AVX2 has; the
// AVX-512 path adds AVX-512 F, BW and VBMI2.
#if defined(__GNUC__) || defined(__clang__)
#define BRINDLEX_AVX2_TARGET "avx2,pclmul,popcnt,bmi,bmi2"
#define BRINDLEX_AVX512_TARGET BRINDLEX_AVX2_TARGET ",avx512f,avx512bw,avx512vbmi2"
#define BRINDLEX_AVX2 [[gnu::target(BRINDLEX_AVX2_TARGET)]]
#define BRINDLEX_AVX2_WHOLE [[gnu::target(BRINDLEX_AVX2_TARGET), gnu::flatten]]
#define BRINDLEX_AVX512 [[gnu::target(BRINDLEX_AVX512_TARGET)]]
#define BRINDLEX_AVX512_WHOLE [[gnu::target(BRINDLEX_AVX512_TARGET), gnu::flatten]]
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

enum class VectorPath : unsigned char { kScalar, kSse2, kAvx2, kAvx512 };

// "scalar", "sse2", "avx2" or "avx512".
const char* vector_path_name(VectorPath path) noexcept;
// The paths this build can run on this processor, scalar first, best last.
std::span<const VectorPath> available_vector_paths() noexcept;
// The path strip_markup takes: the best available unless forced.
VectorPath active_vector_path() noexcept;
// For tests and benchmarks: strip_markup takes `path` from now on. Returns
// false, and changes nothing, when `path` is not available.
bool force_vector_path(VectorPath path) noexcept;

// The bytes of one block of the fused pass, and the masks taken of it: bit
// i of a mask stands for byte i of the block.
inline constexpr size_t kBlockBytes = 64;
// The fused pass takes its input this many bytes at a time, so that the
// kept text of one chunk stays in the caches on its way to the result.
inline constexpr size_t kPassChunk = size_t{16} << 10;
static_assert(kPassChunk % kBlockBytes == 0, "a chunk holds whole blocks");
struct BlockMasks {
  uint64_t lt = 0;     // "<"
  uint64_t gt = 0;     // ">"
  uint64_t quote = 0;  // the double quotation mark
  uint64_t cr = 0;
  uint64_t lf = 0;
};
static_assert(kBlockBytes == 64, "a block's masks are 64-bit words");

// The masks that the tidying takes of a block of kept text.
struct TidyMasks {
  uint64_t space = 0;
  uint64_t line_end = 0;  // CR or LF
  uint64_t amp = 0;       // "&"
};

// Two sets of bytes as nibble lookups, for the paths that shuffle bytes: a
// byte x is in set k when high[x >> 4] & low[k][x & 15] is not zero. Each
// high nibble that either set uses has a bit of its own, so the lookups are
// exact for any two sets whose bytes have at most eight high nibbles among
// them (make_nibble_sets refuses more).
struct NibbleSets {
  alignas(16) unsigned char high[16] = {};
  alignas(16) unsigned char low[2][16] = {};
};

// The NibbleSets of two sets given by their members (member[k][x] for byte
// x in set k). Compile-time only: it throws where the sets need more than
// eight high nibbles.
constexpr NibbleSets make_nibble_sets(const std::array<std::array<bool, 256>, 2>& member) {
  NibbleSets sets;
  unsigned next_bit = 0;
  for (unsigned nibble = 0; nibble < 16; ++nibble) {
    bool used = false;
    for (unsigned x = nibble << 4; x < (nibble + 1) << 4; ++x)
      used = used || member[0][x] || member[1][x];
    if (!used) continue;
    if (next_bit == 8) throw "the byte sets use more than eight high nibbles";
    sets.high[nibble] = static_cast<unsigned char>(1u << next_bit++);
  }
  for (unsigned k = 0; k < 2; ++k) {
    for (unsigned x = 0; x < 256; ++x) {
      if (member[k][x]) sets.low[k][x & 15] |= sets.high[x >> 4];
    }
  }
  return sets;
}

// Bit i set when bits 0..i of `bits` hold an odd number of ones, by shifts.
constexpr uint64_t prefix_xor_by_shifts(uint64_t bits) {
  for (unsigned shift = 1; shift < kBlockBytes; shift *= 2) bits ^= bits << shift;
  return bits;
}

// Writes the bytes of the block at p whose bits are set in `keep`, in order,
// at w; returns the end of what it wrote. May write up to kBlockBytes bytes
// at w whatever it keeps. The bytes past the kept ones are garbage.
BRINDLEX_ALWAYS_INLINE char* compact_by_bytes(const char* p, uint64_t keep, char* w) {
  if (keep == ~uint64_t{0}) {
    std::memcpy(w, p, kBlockBytes);
    return w + kBlockBytes;
  }
  for (; keep != 0; keep &= keep - 1) *w++ = p[std::countr_zero(keep)];
  return w;
}

// Every path has these block operations, on the kBlockBytes bytes at p:
//   block_masks(p), tidy_masks(p)   the masks of BlockMasks and TidyMasks;
//   prefix_xor(bits)                prefix_xor_by_shifts(bits);
//   compact(p, keep, w)             compact_by_bytes(p, keep, w);
//   follow_sets(p, sets, c)         a filter of the bytes that two sets may
//                                   follow: bit i is clear only when p[i + 1]
//                                   is not in the first set and either
//                                   p[i + 1] != c or p[i + 2] is not in the
//                                   second; a path may set more bits, and
//                                   one without byte shuffles sets all (the
//                                   bytes up to p + kBlockBytes + 1 must be
//                                   readable).

// One byte at a time: the reference every vector path must equal.
struct ScalarPath {
  static constexpr VectorPath kPath = VectorPath::kScalar;
  static constexpr size_t kWidth = 0;
  static BlockMasks block_masks(const char* p) {
    BlockMasks m;
    for (size_t i = 0; i < kBlockBytes; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      switch (p[i]) {
        case '<':
          m.lt |= bit;
          break;
        case '>':
          m.gt |= bit;
          break;
        case '"':
          m.quote |= bit;
          break;
        case '\r':
          m.cr |= bit;
          break;
        case '\n':
          m.lf |= bit;
          break;
        default:
          break;
      }
    }
    return m;
  }
  static TidyMasks tidy_masks(const char* p) {
    TidyMasks m;
    for (size_t i = 0; i < kBlockBytes; ++i) {
      const uint64_t bit = uint64_t{1} << i;
      m.space |= p[i] == ' ' ? bit : 0;
      m.line_end |= p[i] == '\r' || p[i] == '\n' ? bit : 0;
      m.amp |= p[i] == '&' ? bit : 0;
    }
    return m;
  }
  static uint64_t prefix_xor(uint64_t bits) { return prefix_xor_by_shifts(bits); }
  static char* compact(const char* p, uint64_t keep, char* w) {
    return compact_by_bytes(p, keep, w);
  }
  // Filters nothing: a table lookup per byte would cost more than the
  // tests it spares.
  static uint64_t follow_sets(const char*, const NibbleSets&, char) { return ~uint64_t{0}; }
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
  static BlockMasks block_masks(const char* p) {
    BlockMasks m;
    for (size_t i = 0; i < kBlockBytes; i += kWidth) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      m.lt |= equal_bits(x, '<') << i;
      m.gt |= equal_bits(x, '>') << i;
      m.quote |= equal_bits(x, '"') << i;
      m.cr |= equal_bits(x, '\r') << i;
      m.lf |= equal_bits(x, '\n') << i;
    }
    return m;
  }
  static TidyMasks tidy_masks(const char* p) {
    TidyMasks m;
    for (size_t i = 0; i < kBlockBytes; i += kWidth) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      m.space |= equal_bits(x, ' ') << i;
      m.line_end |= (equal_bits(x, '\r') | equal_bits(x, '\n')) << i;
      m.amp |= equal_bits(x, '&') << i;
    }
    return m;
  }
  static uint64_t prefix_xor(uint64_t bits) { return prefix_xor_by_shifts(bits); }
  static char* compact(const char* p, uint64_t keep, char* w) {
    return compact_by_bytes(p, keep, w);
  }
  // SSE2 has no byte shuffle: nothing is filtered.
  static uint64_t follow_sets(const char*, const NibbleSets&, char) { return ~uint64_t{0}; }

 private:
  static uint64_t equal_bits(__m128i x, char c) {
    return static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(c))));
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
  BRINDLEX_AVX2 static BlockMasks block_masks(const char* p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kWidth));
    return {.lt = equal_bits(lo, hi, '<'),
            .gt = equal_bits(lo, hi, '>'),
            .quote = equal_bits(lo, hi, '"'),
            .cr = equal_bits(lo, hi, '\r'),
            .lf = equal_bits(lo, hi, '\n')};
  }
  BRINDLEX_AVX2 static TidyMasks tidy_masks(const char* p) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kWidth));
    return {.space = equal_bits(lo, hi, ' '),
            .line_end = equal_bits(lo, hi, '\r') | equal_bits(lo, hi, '\n'),
            .amp = equal_bits(lo, hi, '&')};
  }
  // The carry-less product with all ones: each bit the XOR of those below.
  BRINDLEX_AVX2 static uint64_t prefix_xor(uint64_t bits) {
    const __m128i product =
        _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), _mm_set1_epi8(-1), 0);
    return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
  }
  // Eight bytes at a time through a byte shuffle whose indices come from a
  // table of every 8-bit mask; each store writes eight bytes, of which the
  // kept ones are the first.
  BRINDLEX_AVX2 static char* compact(const char* p, uint64_t keep, char* w) {
    if (keep == ~uint64_t{0}) {
      std::memcpy(w, p, kBlockBytes);
      return w + kBlockBytes;
    }
    constexpr uint64_t kSecondHalf = 0x0808080808080808;  // indices 8..15
    for (size_t i = 0; i < kBlockBytes; i += 16) {
      const unsigned bits = static_cast<unsigned>(keep >> i) & 0xffff;
      if (bits == 0) continue;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (bits == 0xffff) {  // kept whole, as most of a text's bytes are
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), x);
        w += 16;
        continue;
      }
      const unsigned low = bits & 0xff;
      const unsigned high = bits >> 8;
      const __m128i order =
          _mm_set_epi64x(static_cast<long long>(kCompactOrder[high] + kSecondHalf),
                         static_cast<long long>(kCompactOrder[low]));
      const __m128i packed = _mm_shuffle_epi8(x, order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(w), packed);
      w += std::popcount(low);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(packed, packed));
      w += std::popcount(high);
    }
    return w;
  }

  // Two nibble lookups per set and byte, on loads one and two bytes on.
  BRINDLEX_AVX2 static uint64_t follow_sets(const char* p, const NibbleSets& sets, char c) {
    const uint64_t low = follow_half(p, sets, c);
    const uint64_t high = follow_half(p + kWidth, sets, c);
    return low | high << kWidth;
  }

 private:
  BRINDLEX_AVX2 BRINDLEX_ALWAYS_INLINE static __m256i nibble_table(const unsigned char* table) {
    return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
  }
  // The bytes of x in the set of `low`: nonzero where a byte is in it.
  BRINDLEX_AVX2 BRINDLEX_ALWAYS_INLINE static __m256i in_set(__m256i x, __m256i high, __m256i low) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const __m256i high_bits =
        _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
    return _mm256_and_si256(high_bits, _mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)));
  }
  BRINDLEX_AVX2 BRINDLEX_ALWAYS_INLINE static uint32_t follow_half(const char* p,
                                                                   const NibbleSets& sets, char c) {
    const __m256i high = nibble_table(sets.high);
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    const __m256i hits =
        _mm256_or_si256(in_set(first, high, nibble_table(sets.low[0])),
                        _mm256_and_si256(_mm256_cmpeq_epi8(first, _mm256_set1_epi8(c)),
                                         in_set(second, high, nibble_table(sets.low[1]))));
    return ~static_cast<uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(hits, _mm256_setzero_si256())));
  }
  BRINDLEX_AVX2 BRINDLEX_ALWAYS_INLINE static uint64_t equal_bits(__m256i lo, __m256i hi, char c) {
    const __m256i byte = _mm256_set1_epi8(c);
    const uint32_t low = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(lo, byte)));
    const uint32_t high = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(hi, byte)));
    return uint64_t{low} | uint64_t{high} << kWidth;
  }
  // For each 8-bit mask, the indices of its set bits, first byte lowest;
  // the rest 0 (so that adding 8 to every byte stays an index).
  static constexpr auto kCompactOrder = [] {
    std::array<uint64_t, 256> order{};
    for (unsigned mask = 0; mask < 256; ++mask) {
      unsigned at = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if ((mask >> bit) & 1) order[mask] |= uint64_t{bit} << (8 * at++);
      }
    }
    return order;
  }();
};
#endif

#if BRINDLEX_HAVE_AVX512
// The searches of Avx2Path and its filter of the bytes after "<" (a
// 64-byte form, whose loads one and two bytes on straddle two cache lines
// in every block, measured no faster); a block's masks from one load and
// the kept bytes gathered by one compress.
struct Avx512Path : Avx2Path {
  static constexpr VectorPath kPath = VectorPath::kAvx512;
  BRINDLEX_AVX512 static BlockMasks block_masks(const char* p) {
    const __m512i x = _mm512_loadu_si512(p);
    return {.lt = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('<')),
            .gt = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('>')),
            .quote = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('"')),
            .cr = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\r')),
            .lf = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\n'))};
  }
  BRINDLEX_AVX512 static TidyMasks tidy_masks(const char* p) {
    const __m512i x = _mm512_loadu_si512(p);
    return {.space = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' ')),
            .line_end = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\r')) |
                        _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('\n')),
            .amp = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('&'))};
  }
  // Compressed in a register and stored whole: a compressing store to
  // memory is much slower on some processors.
  BRINDLEX_AVX512 static char* compact(const char* p, uint64_t keep, char* w) {
    const __m512i x = _mm512_loadu_si512(p);
    _mm512_storeu_si512(w, _mm512_maskz_compress_epi8(keep, x));
    return w + std::popcount(keep);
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
