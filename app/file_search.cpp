// FileSearch: which directory entries a pattern yields, and when a search
// starts and ends. The OS only lists directories and tells file types.
#include <cassert>
#include <string>

#include "app/app.h"

namespace brindlex::app {
namespace {

constexpr char16_t kAllEntries[] = u"*.*";
constexpr std::string_view kWildcards = "*?";
constexpr std::string_view kSeparators = "/\\";
constexpr char kSeparator = '/';
constexpr char16_t kMaxNarrowUnit = 0xFF;

bool has_wildcard(std::string_view bytes) noexcept {
  return bytes.find_first_of(kWildcards) != std::string_view::npos;
}

// Hidden names, and the directory itself and its parent, are never accepted.
bool is_excluded_name(std::string_view name) noexcept {
  return name.empty() || name.front() == '.';
}

// Every unit stands for one byte of the argument; a unit above 255 has no
// byte, and its "?" replacement must never act as a wildcard.
bool is_narrow(const WideText& pattern) noexcept {
  for (const char16_t unit : pattern.view()) {
    if (unit > kMaxNarrowUnit) return false;
  }
  return true;
}

}  // namespace

void FileSearch::close() noexcept {
  listing_.reset();
  single_.reset();
}

WideText FileSearch::search_first(const WideText& pattern) {
  if (pattern.empty()) return search_next();
  close();
  if (pattern.length() > kMaxPatternUnits || !is_narrow(pattern)) return WideText();

  std::u16string completed(pattern.view());
  if (completed.back() == u':' || completed.back() == u'\\') completed += kAllEntries;
  const std::string bytes = to_narrow(WideText(completed)).str();

  const size_t cut = bytes.find_last_of(kSeparators);
  directory_ = cut == std::string::npos ? std::string() : bytes.substr(0, cut + 1);
  name_pattern_ = cut == std::string::npos ? bytes : bytes.substr(cut + 1);
  for (char& byte : directory_) {
    if (byte == '\\') byte = kSeparator;
  }
  if (has_wildcard(directory_) || is_excluded_name(name_pattern_)) return WideText();

  if (!has_wildcard(name_pattern_)) {
    // A plain name needs no listing: it is there and a regular file, or not.
    Text name(name_pattern_);
    if (!io::is_regular_file(path_of(name), &identity_)) return WideText();
    single_ = std::move(name);
  } else {
    listing_ = io::Directory::open(Text(directory_));
    if (!listing_) return WideText();
  }
  return accept_next();
}

WideText FileSearch::search_next() { return accept_next(); }

WideText FileSearch::accept_next() {
  if (single_) {
    const Text name = std::move(*single_);
    single_.reset();
    return to_wide(name);
  }
  if (!listing_) return WideText();
  while (std::optional<io::DirectoryEntry> entry = listing_->next()) {
    const std::string_view name = entry->name.view();
    if (is_excluded_name(name) || !name_matches(name, name_pattern_)) continue;
    if (!listing_->is_regular_file(*entry, &identity_)) continue;
    return to_wide(entry->name);
  }
  close();
  return WideText();
}

Text FileSearch::path_of(const Text& name) const {
  assert(!name.empty());
  return concat(Text(directory_), name);
}

}  // namespace brindlex::app
