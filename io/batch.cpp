// SPDX-License-Identifier: MIT
// What a run over several files at once asks alike of every platform.
#include "io/file_primitives.h"
#include "io/io.h"

namespace brindlex::io {

FileIdentity identity_now(const Found& found) noexcept {
  if (found.identity.known()) return found.identity;
  // Where the search opened the entry's directory, the name is in it.
  if (found.directory != nullptr) {
    return primitives::identity_at(primitives::Directory{found.directory->handle()}, found.name);
  }
  return primitives::identity_at(primitives::Directory{}, found.path);
}

}  // namespace brindlex::io
