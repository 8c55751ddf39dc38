// Directory listings and file-type checks on Windows.
#include <windows.h>

#include <new>
#include <string>

#include "io/io.h"
#include "io/platform_win.h"

namespace brindlex::io {
namespace {

constexpr char16_t kEveryEntry[] = u"*";
// Entries that are never files to process.
constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_REPARSE_POINT;

struct Listing {
  HANDLE search = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW entry{};
  bool has_entry = false;  // `entry` is found and not handed out yet
};

Listing* as_listing(void* stream) noexcept { return static_cast<Listing*>(stream); }

void close_listing(void* stream) noexcept {
  Listing* const listing = as_listing(stream);
  if (listing == nullptr) return;
  if (listing->search != INVALID_HANDLE_VALUE) {
    const QuietErrors quiet;
    (void)FindClose(listing->search);
  }
  delete listing;
}

bool has_nul(std::string_view bytes) noexcept { return bytes.find('\0') != bytes.npos; }

}  // namespace

std::optional<Directory> Directory::open(const Text& path) noexcept {
  if (has_nul(path.view())) return std::nullopt;
  try {
    std::u16string pattern(to_wide(path).view());
    pattern += kEveryEntry;
    auto* const listing = new Listing;
    {
      const QuietErrors quiet;
      listing->search =
          FindFirstFileW(reinterpret_cast<const wchar_t*>(pattern.c_str()), &listing->entry);
    }
    listing->has_entry = listing->search != INVALID_HANDLE_VALUE;
    return Directory(listing);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Directory::Directory(Directory&& other) noexcept : stream_(other.stream_) {
  other.stream_ = nullptr;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    close_listing(stream_);
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

Directory::~Directory() { close_listing(stream_); }

std::optional<DirectoryEntry> Directory::next() noexcept {
  Listing* const listing = as_listing(stream_);
  if (listing == nullptr || listing->search == INVALID_HANDLE_VALUE) return std::nullopt;
  if (!listing->has_entry) {
    const QuietErrors quiet;
    if (!FindNextFileW(listing->search, &listing->entry)) return std::nullopt;
  }
  listing->has_entry = false;
  try {
    const WideText name(
        std::u16string_view(reinterpret_cast<const char16_t*>(listing->entry.cFileName)));
    const bool file = (listing->entry.dwFileAttributes & kNotAFile) == 0;
    return DirectoryEntry{to_narrow(name),
                          file ? DirectoryEntry::Kind::kRegular : DirectoryEntry::Kind::kOther};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Directory::is_regular_file(const DirectoryEntry& entry,
                                FileIdentity* identity) const noexcept {
  if (identity != nullptr) *identity = FileIdentity{};
  return entry.kind == DirectoryEntry::Kind::kRegular;
}

bool is_regular_file(const Text& path, FileIdentity* identity) noexcept {
  if (identity != nullptr) *identity = FileIdentity{};
  if (path.empty() || has_nul(path.view())) return false;
  try {
    const std::u16string name(to_wide(path).view());
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    {
      const QuietErrors quiet;
      attributes = GetFileAttributesW(reinterpret_cast<const wchar_t*>(name.c_str()));
    }
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & kNotAFile) == 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace brindlex::io
