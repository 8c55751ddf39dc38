// SPDX-License-Identifier: MIT
// For the engine's tests, fuzz targets and benchmarks: runs strip_markup on
// one vector path for as long as a ForcedPath lives, so that every path the
// build and the processor have is checked against the same expectations.
//
//   for (const VectorPath path : stages::available_vector_paths()) {
//     const ForcedPath forced(path);
//     ... strip_markup now takes `path` ...
//   }
#ifndef BRINDLEX_TESTS_STRIP_FORCED_PATH_H
#define BRINDLEX_TESTS_STRIP_FORCED_PATH_H

#include <cstdio>
#include <cstdlib>

#include "strip/vector_scan.h"

namespace brindlex {

using stages::VectorPath;

class ForcedPath {
 public:
  // `path` must be one of stages::available_vector_paths(); anything else
  // is a fault of the caller and ends the program.
  explicit ForcedPath(VectorPath path) : previous_(stages::active_vector_path()) {
    if (!stages::force_vector_path(path)) {
      std::fprintf(stderr, "vector path %s is not available\n", stages::vector_path_name(path));
      std::abort();
    }
  }
  ForcedPath(const ForcedPath&) = delete;
  ForcedPath& operator=(const ForcedPath&) = delete;
  ~ForcedPath() { stages::force_vector_path(previous_); }

 private:
  VectorPath previous_;
};

}  // namespace brindlex

#endif  // BRINDLEX_TESTS_STRIP_FORCED_PATH_H
