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

Text to_narrow(const WideText& w) {
  std::string bytes;
  bytes.reserve(w.view().size());
  for (const char16_t unit : w.view())
    bytes.push_back(unit <= kLastNarrowUnit ? static_cast<char>(unit) : kReplacement);
  return Text(bytes);
}

}  // namespace brindlex
