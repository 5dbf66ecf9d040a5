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
// "(a*)c" does not match "abc" while "a*c" does.  Plain recursion over positions, no
// allocation; names are single path components and patterns short user entries.
#include <string>

#include "mirror_export.h"

namespace VurUrar {

TAVLEN_MIRROR_EXPORT bool matchWildcard(const std::string& name, const std::string& pattern);

}  // namespace VurUrar
