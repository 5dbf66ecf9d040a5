// The name of a conflict copy: what the sync run gives the side's version of an item changed on
// both sides, and what the local side gives a user's file that a write changed while it was
// being replaced or removed and that cannot go back to its own name.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>

#include "kalderCore/public/common/Error.h"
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

// A conflict copy's name is taken (two copies of one name made in one second, or an item the
// user or the other side put there): the copy is named again with a number, 2 and up, to at most
// kCopyNumbers. The number goes before the ")" that closes the copy's part of the bare name
// `copy` ("report (来自vm的冲突副本 2026-12-18_00.13.47 2).docx"), or before the extension
// where the name has no such part. The result fits in kLongestCopyName bytes of UTF-8: the part
// before the copy's part (or before the number) is cut, whole characters, to leave room.
constexpr int kCopyNumbers = 99;
FilePath numberedCopyName(const FilePath& copy, int number);

// True when a failed move or write refused its target because the name is taken: the file
// system's answer, or a refusal in the engine's words for it (kTextAlreadyExists and the target),
// whatever its code. A repository says a taken name so (the cloud's keeps the drive's code).
bool isNameTaken(const Error& error);

}  // namespace kalder
