// SPDX-License-Identifier: MIT
// Standard input read whole, for the argument "-": the same on every
// platform, over one read primitive of each.
#include <algorithm>
#include <new>

#include "io/file_primitives.h"
#include "io/io.h"
#include "text/text_ops.h"

namespace brindlex::io {
namespace {

constexpr size_t kReadChunk = size_t{1} << 20;

}  // namespace

ReadResult read_standard_input() noexcept {
  ReadResult result;
  const uint64_t left = standard_input_left();
  if (left > static_cast<uint64_t>(kMaxTextLength)) {
    result.status = {Failure::kTooLarge, {}, {}};
    return result;
  }
  try {
    // A file's size is reserved once, with a byte more for the read that
    // finds its end; a pipe or terminal grows the buffer as it gives more.
    const size_t known = static_cast<size_t>(left);
    TextBuilder builder(kMaxTextLength, known == 0 ? 0 : known + 1);
    for (;;) {
      const size_t size = builder.size();
      const size_t want =
          known != 0 && size <= known ? std::min(kReadChunk, known - size + 1) : kReadChunk;
      char* const into = builder.room(want);
      size_t got = 0;
      if (const Status read = read_standard_input_part(into, want, got); !read.ok()) {
        result.status = read;
        return result;
      }
      if (got == 0) break;
      builder.commit(into + got);
    }
    result.content = builder.finish();
  } catch (const std::bad_alloc&) {
    result.status = {Failure::kOutOfMemory, {}, {}};
  } catch (const TextTooLong&) {
    result.status = {Failure::kTooLarge, {}, {}};
  }
  return result;
}

}  // namespace brindlex::io
