// SPDX-License-Identifier: MIT
// The POSIX search's wildcard rule, pure, for the search, its tests and
// fuzzers. Internal to io/; the front end sees io/io.h alone.
#ifndef BRINDLEX_IO_NAME_MATCH_H
#define BRINDLEX_IO_NAME_MATCH_H

#include <string_view>

namespace brindlex::io {

// Whether `name` (a bare name in bytes) matches `pattern` (the name part of a
// pattern): "*" matches any run of characters, "?" exactly one (a UTF-8
// sequence, or a single byte where the name is not well-formed UTF-8),
// every other byte only itself, case-sensitive. Characters are read from
// wherever the match stands: after a lone byte of the pattern has matched
// the first byte of a name's sequence, the rest of it is read byte by byte
// ("\xC3?abc" matches "\xC3\xA9abc"). "*" never stops inside a character
// it began on. A pattern ending in ".*" also matches a name without a dot
// ("*.*" matches every name, "a.*" matches "a"). Throws std::bad_alloc only.
bool name_matches(std::string_view name, std::string_view pattern);

}  // namespace brindlex::io

#endif  // BRINDLEX_IO_NAME_MATCH_H
