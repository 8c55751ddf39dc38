// SPDX-License-Identifier: MIT
// FileSearch: the pattern as the run searches it, and the names it yields
// shown as the user wrote them. Which entries match is the platform's
// search (io::DirectorySearch).
#include <cassert>
#include <string>

#include "app/app.h"

namespace brindlex::app {
namespace {

constexpr std::u16string_view kAllEntries = u"*.*";

}  // namespace

bool FileSearch::search_first(const WideText& pattern, io::EntryLook look) {
  if (pattern.empty()) return search_next();
  pattern_ = pattern.view();
  if (pattern_.back() == u':' || pattern_.back() == u'\\') pattern_ += kAllEntries;
  return take(search_.first(io::NativeName(pattern_), look));
}

bool FileSearch::search_next() { return take(search_.next()); }

bool FileSearch::take(std::optional<io::Found> entry) {
  current_ = std::move(entry);
  if (!current_) return false;
  assert(current_->path.units().ends_with(current_->name.units()));
  return true;
}

const io::Found& FileSearch::found() const {
  assert(current_);
  return *current_;
}

io::NativeName FileSearch::shown_directory() const {
  assert(current_);
  const size_t directory = current_->path.units().size() - current_->name.units().size();
  assert(directory <= pattern_.size());
  return io::NativeName(pattern_.substr(0, directory));
}

Text FileSearch::shown_name() const { return shown_directory().joined(found().name).display(); }

}  // namespace brindlex::app
