// SPDX-License-Identifier: MIT
// The 8-bit character set on Windows: the system's ANSI code page. Compiled
// into the engine library, which otherwise never touches the OS, because it
// is a pure conversion the OS happens to own.
#include <windows.h>

#include <limits>
#include <string>

#include "text/text_ops.h"

namespace brindlex {

WideText to_wide(const Text& t) {
  if (t.empty()) return WideText();
  const int needed = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, t.data(), t.length(), nullptr, 0);
  if (needed <= 0) return WideText();
  std::u16string units(static_cast<size_t>(needed), u'\0');
  const int made = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, t.data(), t.length(),
                                       reinterpret_cast<wchar_t*>(units.data()), needed);
  units.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return WideText(units);
}

// The system takes the count as an int: a longer view would be cut short,
// or, wrapped to a negative count, read as ending at a NUL past its end. So
// the count is checked before it is narrowed; every text fits in an int.
static_assert(kMaxTextLength <= std::numeric_limits<int>::max());

Text to_narrow(std::u16string_view w) {
  if (w.empty()) return Text();
  if (w.size() > static_cast<size_t>(kMaxTextLength)) throw TextTooLong();
  const auto* const units = reinterpret_cast<const wchar_t*>(w.data());
  const int length = static_cast<int>(w.size());
  const int needed = WideCharToMultiByte(CP_ACP, 0, units, length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return Text();
  std::string bytes(static_cast<size_t>(needed), '\0');
  const int made =
      WideCharToMultiByte(CP_ACP, 0, units, length, bytes.data(), needed, nullptr, nullptr);
  bytes.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return Text(bytes);
}

}  // namespace brindlex
