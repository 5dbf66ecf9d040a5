// The name of a conflict copy: what the sync run gives the side's version of an item changed on
// both sides, and what the local side gives a user's file that a write changed while it was
// being replaced or removed and that cannot go back to its own name.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "kalderCore/public/common/FilePath.h"

namespace kalder {

// A bare name: stem of `name`'s last component, " (来自", the display name, "的冲突副本 ", the
// time as YYYY-MM-DD_hh.mm.ss, ")" and the extension of that component. The display name comes
// from a repository (the cloud's from elsewhere): a separator or a zero in it becomes '_', so
// that the result stays one name. The copy's name fits in kLongestCopyName bytes of UTF-8: the
// stem is cut (whole characters) to leave room for the rest, an extension too long to keep goes
// with the stem, and a display name too long to leave room is cut too.
constexpr size_t kLongestCopyName = 255;
FilePath conflictCopyName(const FilePath& name, const std::wstring& displayName,
                          const std::tm& localTime);

}  // namespace kalder
