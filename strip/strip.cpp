// SPDX-License-Identifier: MIT
// strip_markup: the script cut, then every other stage in one pass that
// writes straight into the result, on the best vector path. No
// intermediate text is ever built.
#include <atomic>
#include <bit>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#endif

#include "strip/script_cut.h"
#include "strip/stage_common.h"
#include "strip/text_pass.h"
#include "strip/vector_scan.h"

namespace brindlex {
namespace {

using namespace stages;

// The result's first reservation: real pages lose most of their bytes to
// markup, so a quarter of the input and a little room for the tiniest
// documents; the builder grows as needed.
constexpr size_t kExpectedShrink = 4;
constexpr size_t kFirstReserveSlack = 64;

// strip_markup on one vector path.
template <class V>
StripResult strip_on(std::string_view document, int32_t max_length) noexcept {
  try {
    TextBuilder out(max_length, document.size() / kExpectedShrink + kFirstReserveSlack);
    TextPass<V> pass(out);
    // The cutter looks for its markers in the input as it stands: they hold
    // no line-end bytes, so they sit exactly where they would once the line
    // ends are made uniform, and cut() keeps a CR and an LF that a cut
    // brings together apart, as two line ends.
    ScriptCutter<TextPass<V>, V> scripts(pass, document);
    scripts.run();
    pass.finish();
    return {out.finish(), StripStatus::kOk};
  } catch (const TextTooLong&) {
    return {Text(), StripStatus::kTooLong};
  } catch (const std::bad_alloc&) {
    return {Text(), StripStatus::kOutOfMemory};
  }
}

#if BRINDLEX_HAVE_AVX2
BRINDLEX_AVX2_WHOLE StripResult strip_on_avx2(std::string_view document,
                                              int32_t max_length) noexcept {
  return strip_on<Avx2Path>(document, max_length);
}

// AVX2 and the instructions the AVX2 path takes with it, where the
// operating system saves the vector registers (the compiler's run-time
// checks count a feature only then).
bool processor_has_avx2() noexcept {
#if defined(__GNUC__) || defined(__clang__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul") &&
         __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
#else
  int info[4];
  __cpuid(info, 0);
  if (info[0] < 7) return false;
  __cpuid(info, 1);
  const int ecx1 = info[2];
  const bool os_saves_ymm =
      (ecx1 & (1 << 27)) != 0 && (ecx1 & (1 << 28)) != 0 && (_xgetbv(0) & 6) == 6;
  const bool clmul_popcnt = (ecx1 & (1 << 1)) != 0 && (ecx1 & (1 << 23)) != 0;
  __cpuidex(info, 7, 0);
  const int ebx7 = info[1];
  const bool avx2_bmi = (ebx7 & (1 << 5)) != 0 && (ebx7 & (1 << 3)) != 0 && (ebx7 & (1 << 8)) != 0;
  return os_saves_ymm && clmul_popcnt && avx2_bmi;
#endif
}
#endif

#if BRINDLEX_HAVE_AVX512
BRINDLEX_AVX512_WHOLE StripResult strip_on_avx512(std::string_view document,
                                                  int32_t max_length) noexcept {
  return strip_on<Avx512Path>(document, max_length);
}

// AVX-512 F, BW and VBMI2 on top of the AVX2 path's set, where the
// operating system saves the mask and 512-bit registers.
bool processor_has_avx512() noexcept {
  return processor_has_avx2() && __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2");
}
#endif

struct Paths {
  VectorPath list[4];
  size_t count = 0;
};

Paths find_paths() noexcept {
  Paths paths;
  paths.list[paths.count++] = VectorPath::kScalar;
#if BRINDLEX_HAVE_SSE2
  paths.list[paths.count++] = VectorPath::kSse2;
#endif
#if BRINDLEX_HAVE_AVX2
  if (processor_has_avx2()) paths.list[paths.count++] = VectorPath::kAvx2;
#endif
#if BRINDLEX_HAVE_AVX512
  if (processor_has_avx512()) paths.list[paths.count++] = VectorPath::kAvx512;
#endif
  return paths;
}

const Paths& paths() noexcept {
  static const Paths found = find_paths();
  return found;
}

std::atomic<VectorPath>& chosen_path() noexcept {
  static std::atomic<VectorPath> chosen{paths().list[paths().count - 1]};
  return chosen;
}

}  // namespace

namespace stages {

const char* vector_path_name(VectorPath path) noexcept {
  switch (path) {
    case VectorPath::kScalar:
      return "scalar";
    case VectorPath::kSse2:
      return "sse2";
    case VectorPath::kAvx2:
      return "avx2";
    case VectorPath::kAvx512:
      return "avx512";
  }
  return "?";
}

std::span<const VectorPath> available_vector_paths() noexcept {
  return {paths().list, paths().count};
}

VectorPath active_vector_path() noexcept { return chosen_path().load(std::memory_order_relaxed); }

bool force_vector_path(VectorPath path) noexcept {
  for (const VectorPath available : available_vector_paths()) {
    if (available == path) {
      chosen_path().store(path, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace stages

StripResult strip_markup(std::string_view document, int32_t max_length) noexcept {
  if (document.size() > static_cast<size_t>(kMaxTextLength)) return {Text(), StripStatus::kTooLong};
  switch (active_vector_path()) {
#if BRINDLEX_HAVE_AVX512
    case VectorPath::kAvx512:
      return strip_on_avx512(document, max_length);
#endif
#if BRINDLEX_HAVE_AVX2
    case VectorPath::kAvx2:
      return strip_on_avx2(document, max_length);
#endif
#if BRINDLEX_HAVE_SSE2
    case VectorPath::kSse2:
      return strip_on<Sse2Path>(document, max_length);
#endif
    default:
      return strip_on<ScalarPath>(document, max_length);
  }
}

StripResult strip_markup(const Text& document, int32_t max_length) noexcept {
  return strip_markup(document.view(), max_length);
}

}  // namespace brindlex
