// SPDX-License-Identifier: MIT
// The 8-bit character set of a platform without an ANSI code page:
// ISO-8859-1, where every byte is the unit of the same value.
#include <string>

#include "text/text_ops.h"

namespace brindlex {
namespace {

constexpr char16_t kLastNarrowUnit = 0xFF;
constexpr char kReplacement = '?';

}  // namespace

WideText to_wide(const Text& t) {
  std::u16string units;
  units.reserve(static_cast<size_t>(t.length()));
  for (const char c : t.view())
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return WideText(units);
}

// One byte per unit, written straight into the result's buffer: names are
// shown through here, one for every file of a run.
Text to_narrow(std::u16string_view w) {
  if (w.empty()) return Text();
  if (w.size() > static_cast<size_t>(kMaxTextLength)) throw TextTooLong();
  TextBuilder bytes(kMaxTextLength, w.size());
  char* out = bytes.room(w.size());
  for (const char16_t unit : w)
    *out++ = unit <= kLastNarrowUnit ? static_cast<char>(unit) : kReplacement;
  bytes.commit(out);
  return bytes.finish();
}

}  // namespace brindlex
