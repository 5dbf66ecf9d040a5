#pragma once
// Whether one file name matches one wildcard pattern of the ignore list.  Bytes compare
// exactly (no case folding, no Unicode decoding: `?` and a set stand for one byte of the
// UTF-8 name).  Special bytes: `*` any run, `?` one byte, `\` makes the next byte ordinary,
// `[abc]` / `[!abc]` a set of single bytes (no ranges: `[a-c]` holds a, - and c), `(x|y)` a
// group of alternatives.  An incomplete set or group stands for its own characters and a
// trailing `\` is ignored, so no pattern is ever rejected.
//
//   matchWildcard("a.tmp", "*.tmp")        -> true
//   matchWildcard("x.doc", "*.(tmp|bak)")  -> false
//
// An alternative is matched as the shortest prefix it allows and never retried longer:
// "(a*)c" does not match "abc" while "a*c" does.  The pattern's top level is walked once with
// the set of name positions it can have reached; inside groups the answers at stars and groups
// are kept per name position.  A match takes time in proportion to name length times pattern
// length at worst, however many stars and groups the pattern has.
#include <string>

#include "mirror_export.h"

namespace VurUrar {

TAVLEN_MIRROR_EXPORT bool matchWildcard(const std::string& name, const std::string& pattern);

// The number of core steps matchWildcard takes for name and pattern, for the tests and the
// benchmark that hold the matcher to a bound in the two lengths.
TAVLEN_MIRROR_EXPORT size_t wildcardMatchSteps(const std::string& name, const std::string& pattern);

}  // namespace VurUrar
