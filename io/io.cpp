// SPDX-License-Identifier: MIT
// What every platform's io shares: reasons as message words, and where a
// file's journal lives.
#include "io/io.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>

#include "io/file_primitives.h"

namespace brindlex::io {
namespace {

constexpr char16_t kHiddenMark = u'.';
// The most units one name may have on the file systems of both platforms;
// a journal's name keeps room for kPartialSuffix within it.
constexpr size_t kMostNameUnits = 255;
// The short form of a long name's journal: its first units, this mark, and
// a hash of the whole name in this many hexadecimal digits.
constexpr char16_t kHashMark = u'~';
constexpr size_t kHashDigits = 16;
constexpr std::u16string_view kHexDigits = u"0123456789abcdef";

// FNV-1a over the name's units: the same name gives the same journal on
// every run, and names that share their first units still differ in it.
uint64_t name_hash(std::u16string_view name) noexcept {
  constexpr uint64_t kOffset = 0xcbf29ce484222325u;
  constexpr uint64_t kPrime = 0x100000001b3u;
  uint64_t hash = kOffset;
  for (const char16_t unit : name) {
    hash = (hash ^ static_cast<uint64_t>(unit & 0xFF)) * kPrime;
    hash = (hash ^ static_cast<uint64_t>(unit >> 8)) * kPrime;
  }
  return hash;
}

bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) noexcept { return c >= 'a' && c <= 'z'; }

// A name the system is never asked about: empty, a wildcard in it, or a NUL
// that would make the system see a shorter name than ours.
bool is_refused_name(std::u16string_view name) noexcept {
  return name.empty() || name.find_first_of(std::u16string_view(u"*?\0", 3)) != name.npos;
}

// `directory` (empty, or ending in a separator) followed by the journal
// name of the bare name `name`, built in one buffer: a run asks this of
// every file it reads.
NativeName journal_in(std::u16string_view directory, std::u16string_view name) {
  const size_t room =
      kMostNameUnits - primitives::kPartialSuffix.size() - kJournalSuffix.size() - 1;
  std::u16string units;
  units.reserve(directory.size() + 1 + std::min(name.size(), room) + kJournalSuffix.size());
  units += directory;
  units += kHiddenMark;
  if (name.size() <= room) {
    units += name;
  } else {
    units += name.substr(0, room - 1 - kHashDigits);
    units += kHashMark;
    const uint64_t hash = name_hash(name);
    for (size_t digit = kHashDigits; digit-- > 0;) units += kHexDigits[(hash >> (4 * digit)) & 0xF];
  }
  units += kJournalSuffix;
  assert(units.size() - directory.size() + primitives::kPartialSuffix.size() <= kMostNameUnits);
  return NativeName(std::move(units));
}

}  // namespace

SystemReason SystemReason::from_message(std::string_view message) noexcept {
  while (!message.empty() && (message.back() == '.' || message.back() == '\n' ||
                              message.back() == '\r' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  SystemReason reason;
  reason.length_ = std::min(message.size(), kCapacity);
  std::copy_n(message.begin(), reason.length_, reason.text_.begin());
  if (reason.length_ >= 2 && is_upper(reason.text_[0]) && is_lower(reason.text_[1])) {
    reason.text_[0] = static_cast<char>(reason.text_[0] - 'A' + 'a');
  }
  return reason;
}

Status refusal_before_open(const NativeName& path, Purpose purpose, const Found* found) noexcept {
  if (is_refused_name(path.units())) return {Failure::kInvalidName, {}, {}};
  if (found == nullptr) return {};
  const bool rewrite = purpose == Purpose::kRewrite;
  if (rewrite && found->symbolic_link) return {Failure::kSymbolicLink, {}, {}};
  if (!found->status.ok()) return found->status;
  if (rewrite && found->directory != nullptr && found->directory->through_link()) {
    return {Failure::kLinkedDirectory, {}, {}};
  }
  return {};
}

NativeName journal_name(const NativeName& name) { return journal_in({}, name.units()); }

bool is_journal_name(std::u16string_view name, bool or_partial) noexcept {
  if (or_partial && name.ends_with(primitives::kPartialSuffix)) {
    name.remove_suffix(primitives::kPartialSuffix.size());
  }
  return name.starts_with(kHiddenMark) && name.ends_with(kJournalSuffix);
}

size_t last_component_start(std::u16string_view path) noexcept {
  size_t start = path.size();
  while (start > 0 && !is_path_separator(path[start - 1])) --start;
  return start;
}

NativeName journal_path(const NativeName& path) {
  const std::u16string_view units = path.units();
  const size_t start = last_component_start(units);
  return journal_in(units.substr(0, start), units.substr(start));
}

}  // namespace brindlex::io
