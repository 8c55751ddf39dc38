// Directory listings and file-type checks on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>

#include "io/io.h"

namespace brindlex::io {
namespace {

constexpr char kCurrentDirectory[] = ".";

DIR* as_dir(void* stream) noexcept { return static_cast<DIR*>(stream); }

DirectoryEntry::Kind kind_of(unsigned char type) noexcept {
  switch (type) {
    case DT_REG:
      return DirectoryEntry::Kind::kRegular;
    case DT_LNK:      // the link's target decides
    case DT_UNKNOWN:  // the file system does not say
      return DirectoryEntry::Kind::kUnknown;
    default:
      return DirectoryEntry::Kind::kOther;
  }
}

bool has_nul(std::string_view bytes) noexcept { return bytes.find('\0') != bytes.npos; }

FileIdentity identity_of(const struct stat& info) noexcept {
  return {true, static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
}

}  // namespace

std::optional<Directory> Directory::open(const Text& path) noexcept {
  if (has_nul(path.view())) return std::nullopt;
  try {
    const std::string c_path = path.empty() ? std::string(kCurrentDirectory) : path.str();
    DIR* const stream = ::opendir(c_path.c_str());
    if (stream == nullptr) return std::nullopt;
    return Directory(stream);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

Directory::Directory(Directory&& other) noexcept : stream_(other.stream_) {
  other.stream_ = nullptr;
}

Directory& Directory::operator=(Directory&& other) noexcept {
  if (this != &other) {
    if (stream_ != nullptr) (void)::closedir(as_dir(stream_));
    stream_ = other.stream_;
    other.stream_ = nullptr;
  }
  return *this;
}

Directory::~Directory() {
  if (stream_ != nullptr) (void)::closedir(as_dir(stream_));
}

std::optional<DirectoryEntry> Directory::next() noexcept {
  if (stream_ == nullptr) return std::nullopt;
  const dirent* const entry = ::readdir(as_dir(stream_));
  if (entry == nullptr) return std::nullopt;
  try {
    return DirectoryEntry{Text(entry->d_name), kind_of(entry->d_type)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool Directory::is_regular_file(const DirectoryEntry& entry,
                                FileIdentity* identity) const noexcept {
  switch (entry.kind) {
    case DirectoryEntry::Kind::kRegular:  // the entry itself, no link
      if (identity != nullptr) *identity = FileIdentity{};
      return true;
    case DirectoryEntry::Kind::kOther:
      return false;
    case DirectoryEntry::Kind::kUnknown:
      break;
  }
  if (stream_ == nullptr || has_nul(entry.name.view())) return false;
  try {
    const std::string name = entry.name.str();
    struct stat info {};
    if (::fstatat(::dirfd(as_dir(stream_)), name.c_str(), &info, 0) != 0 ||
        !S_ISREG(info.st_mode)) {
      return false;
    }
    if (identity != nullptr) *identity = identity_of(info);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool is_regular_file(const Text& path, FileIdentity* identity) noexcept {
  if (path.empty() || has_nul(path.view())) return false;
  try {
    const std::string c_path = path.str();
    struct stat info {};
    if (::stat(c_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (identity != nullptr) *identity = identity_of(info);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace brindlex::io
