// SPDX-License-Identifier: MIT
// Large text buffers on Windows: large pages need a privilege that an
// ordinary user does not hold, so buffers keep the system's default pages.
#include "io/io.h"

namespace brindlex::io {

void use_large_buffers() noexcept {}

}  // namespace brindlex::io
