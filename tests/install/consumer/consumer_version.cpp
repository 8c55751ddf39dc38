// SPDX-License-Identifier: MIT
// Prints the version that <brindlex/strip.h> gives, as MAJOR.MINOR.PATCH,
// for the consumer test to compare with the package's and the program's.
#include <cstdio>

#include <brindlex/strip.h>

int main() {
  std::printf("%d.%d.%d\n", BRINDLEX_VERSION_MAJOR, BRINDLEX_VERSION_MINOR, BRINDLEX_VERSION_PATCH);
  return 0;
}
