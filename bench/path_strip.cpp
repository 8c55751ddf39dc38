// SPDX-License-Identifier: MIT
// The program's print path on one vector path of the engine, for the
// whole-program comparison to time every path: path_strip PATH FILE reads
// FILE as `brindlex FILE` does (large buffers in huge pages), strips it on
// PATH ("scalar", "sse2", "avx2", "avx512") and writes its text and CR LF
// to standard output, the same bytes as `brindlex FILE`.
//
// Exit status 0, or 1 with a message (also for a path this build or this
// processor cannot run).
#include <cstdio>
#include <string_view>

#include <brindlex/strip.h>

#include "io/io.h"
#include "strip/vector_scan.h"
#include "text/text_ops.h"

namespace {

constexpr int kExitFailure = 1;

int fail(const char* what, const char* detail) {
  std::fprintf(stderr, "path_strip: %s %s\n", what, detail);
  return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace brindlex;
  if (argc != 3) return fail("usage:", "path_strip PATH FILE");
  bool forced = false;
  for (const stages::VectorPath path : stages::available_vector_paths()) {
    if (std::string_view(argv[1]) == stages::vector_path_name(path)) {
      forced = stages::force_vector_path(path);
    }
  }
  if (!forced) return fail("this build or processor has no path", argv[1]);
  io::use_large_buffers();
  const io::ReadResult read =
      io::read_whole_file(io::NativeName(to_wide(Text(std::string_view(argv[2])))),
                          io::Purpose::kPrint);
  if (!read.status.ok()) return fail("cannot read", argv[2]);
  const StripResult stripped = strip_markup(read.content);
  if (stripped.status != StripStatus::kOk) return fail("cannot strip", argv[2]);
  if (!io::write_stdout(stripped.text).ok()) return fail("cannot write", "standard output");
  return 0;
}
