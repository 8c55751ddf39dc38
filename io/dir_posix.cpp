// SPDX-License-Identifier: MIT
// The directory search on POSIX: our own matcher over the entries of one
// directory, or a single lookup for a name without wildcards. The directory
// is opened once, when the search starts; its listing, every look at an
// entry, and every later open of a file found there go relative to that
// descriptor, never again through the directory's path.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "io/io.h"
#include "io/name_match.h"
#include "io/platform_posix.h"

namespace brindlex::io {
namespace {

constexpr std::string_view kWildcards = "*?";
constexpr std::string_view kSeparators = "/\\";
constexpr char kSeparator = '/';
constexpr char16_t kMaxByteUnit = 0xFF;

bool has_wildcard(std::string_view bytes) noexcept {
  return bytes.find_first_of(kWildcards) != std::string_view::npos;
}

// Hidden names, and the directory itself and its parent, are never accepted.
bool is_excluded_name(std::string_view name) noexcept {
  return name.empty() || name.front() == '.';
}

// The bytes a pattern's units stand for; false when a unit has no byte (it
// cannot name a file here, and its "?" stand-in must never act as a
// wildcard) or is NUL.
bool to_bytes(std::u16string_view units, std::string& bytes) {
  bytes.clear();
  bytes.reserve(units.size());
  for (const char16_t unit : units) {
    if (unit > kMaxByteUnit || unit == 0) return false;
    bytes.push_back(static_cast<char>(unit));
  }
  return true;
}

// Opens the directory part of a pattern ("" for the working directory), its
// last component not followed where it is a symbolic link; only then, as a
// link, followed (`through_link`). Returns the descriptor, or -1 with errno.
int open_directory(const std::string& directory, bool& through_link) noexcept {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  through_link = false;
  // A trailing "/" would make the open follow a link there.
  std::string_view name = directory;
  while (name.size() > 1 && name.back() == kSeparator) name.remove_suffix(1);
  const std::string path = name.empty() ? std::string(kCurrentDirectory) : std::string(name);
  const int fd = retrying([&] { return ::open(path.c_str(), kFlags | O_NOFOLLOW); });
  // A link there is refused as ELOOP, or, being no directory itself, ENOTDIR.
  if (fd >= 0 || (errno != ELOOP && errno != ENOTDIR)) return fd;
  const int followed = retrying([&] { return ::open(path.c_str(), kFlags); });
  through_link = followed >= 0;
  return followed;
}

// What an entry is, told by a stat that does not follow a link and, for a
// link, one that does. Nothing when it is not a regular file or a link to
// one; otherwise `found` holds its kind and identity.
enum class Look { kAccepted, kRejected, kFailed };
Look look_at(int directory, const char* name, Found& found, int& error) noexcept {
  struct stat info {};
  if (::fstatat(directory, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    error = errno;
    return is_absence(error) ? Look::kRejected : Look::kFailed;
  }
  found.symbolic_link = S_ISLNK(info.st_mode);
  if (found.symbolic_link && ::fstatat(directory, name, &info, 0) != 0) {
    error = errno;
    // A dangling link, or one that loops: not a file to process.
    return is_absence(error) || error == ELOOP ? Look::kRejected : Look::kFailed;
  }
  if (!S_ISREG(info.st_mode)) return Look::kRejected;
  found.identity = identity_of(info);
  return Look::kAccepted;
}

}  // namespace

struct DirectorySearch::State {
  DIR* listing = nullptr;       // the open listing of a pattern with wildcards
  std::optional<Found> single;  // the open search for a name without wildcards
  std::string directory;        // the directory part, "/"-separated, as the user gave it
  NativeName directory_name;    // the same, as the start of every path
  std::shared_ptr<const SearchedDirectory> opened;  // that directory, opened once
  std::string name_pattern;
  EntryLook look = EntryLook::kKindAndIdentity;
  Status status;

  void close() noexcept {
    if (listing != nullptr) (void)::closedir(listing);
    listing = nullptr;
    single.reset();
    opened.reset();
  }
  ~State() { close(); }
};

DirectorySearch::DirectorySearch() noexcept = default;
DirectorySearch::DirectorySearch(DirectorySearch&& other) noexcept = default;
DirectorySearch& DirectorySearch::operator=(DirectorySearch&& other) noexcept = default;
DirectorySearch::~DirectorySearch() = default;

const Status& DirectorySearch::status() const noexcept {
  static const Status kNothingYet;
  return state_ ? state_->status : kNothingYet;
}

std::optional<Found> DirectorySearch::first(const NativeName& pattern, EntryLook look) noexcept {
  try {
    if (!state_) state_ = std::make_unique<State>();
    State& s = *state_;
    s.close();
    s.status = Status();
    s.look = look;
    std::string bytes;
    if (!to_bytes(pattern.units(), bytes)) return std::nullopt;
    const size_t cut = bytes.find_last_of(kSeparators);
    s.directory = cut == std::string::npos ? std::string() : bytes.substr(0, cut + 1);
    s.name_pattern = cut == std::string::npos ? bytes : bytes.substr(cut + 1);
    for (char& byte : s.directory) {
      if (byte == '\\') byte = kSeparator;
    }
    s.directory_name = from_bytes(s.directory);
    if (has_wildcard(s.directory) || is_excluded_name(s.name_pattern)) return std::nullopt;

    bool through_link = false;
    const int directory = open_directory(s.directory, through_link);
    if (directory < 0) {
      if (!is_absence(errno)) s.status = system_failure(errno);
      return std::nullopt;
    }
    s.opened = std::make_shared<const SearchedDirectory>(directory, through_link);
    if (!has_wildcard(s.name_pattern)) {
      // A plain name needs no listing: it is there and a regular file, or not.
      Found found;
      int error = 0;
      switch (look_at(directory, s.name_pattern.c_str(), found, error)) {
        case Look::kAccepted:
          found.name = from_bytes(s.name_pattern);
          found.path = s.directory_name.joined(found.name);
          found.directory = s.opened;
          s.single = std::move(found);
          return next();
        case Look::kFailed:
          s.status = system_failure(error);
          [[fallthrough]];
        case Look::kRejected:
          s.close();
          return std::nullopt;
      }
    }
    // The listing reads through a descriptor of its own (closed with it) for
    // the same open directory.
    const int listed = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    s.listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (s.listing == nullptr) {
      s.status = system_failure(errno);
      if (listed >= 0) (void)::close(listed);
      s.close();
      return std::nullopt;
    }
    return next();
  } catch (const std::bad_alloc&) {
    if (state_) {
      state_->close();
      state_->status = {Failure::kOutOfMemory, {}, {}};
    }
    return std::nullopt;
  }
}

std::optional<Found> DirectorySearch::next() noexcept {
  if (!state_) return std::nullopt;
  State& s = *state_;
  try {
    if (s.single) {
      std::optional<Found> found = std::move(s.single);
      s.single.reset();
      return found;
    }
    while (s.listing != nullptr) {
      errno = 0;
      const dirent* const entry = ::readdir(s.listing);
      if (entry == nullptr) {
        // The end of the listing, or a failure part way through it.
        if (errno != 0) s.status = system_failure(errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (is_excluded_name(name) || !name_matches(name, s.name_pattern)) continue;
      if (entry->d_type != DT_REG && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) {
        continue;
      }
      // Unless the listing's word is enough, every entry's identity is taken
      // here, whatever its type, so that the open can tell whether the name
      // still leads to the file found. The listing's word is never taken
      // for the identity: its inode number is not the file's on every file
      // system (an overlay, a bind mount).
      Found found;
      int error = 0;
      const bool listed_regular = s.look == EntryLook::kKindFromListing && entry->d_type == DT_REG;
      switch (listed_regular ? Look::kAccepted
                             : look_at(::dirfd(s.listing), entry->d_name, found, error)) {
        case Look::kAccepted:
          break;
        case Look::kRejected:
          continue;
        case Look::kFailed:
          // Not told apart from a file: reported as the entry's failure.
          found.status = system_failure(error);
          break;
      }
      found.name = from_bytes(name);
      found.path = s.directory_name.joined(found.name);
      found.directory = s.opened;
      return found;
    }
  } catch (const std::bad_alloc&) {
    s.status = {Failure::kOutOfMemory, {}, {}};
  }
  s.close();
  return std::nullopt;
}

Status take_directory_for_rewrite(const Found& found) noexcept {
  if (found.directory == nullptr) return {};
  const int directory = static_cast<int>(found.directory->handle());
  if (retrying([&] { return ::flock(directory, LOCK_EX | LOCK_NB); }) == 0) {
    found.directory->mark_taken();
    return {};
  }
  return errno == EWOULDBLOCK ? Status{Failure::kInUse, {}, {}} : system_failure(errno);
}

SearchedDirectory::~SearchedDirectory() { (void)::close(static_cast<int>(handle_)); }

}  // namespace brindlex::io
