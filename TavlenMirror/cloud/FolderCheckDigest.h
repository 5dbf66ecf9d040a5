#pragma once
// The folder check digest: the text by which a folder deletion, move or rename tells the
// service which contents of the folder the engine last knew.
//
// Lines, each ended by CR LF, paths relative to the folder's parent with '\' separators:
//   "<folder>\"                         the folder itself
//   "<folder>\sub\"                     a folder below it
//   "<folder>\a.txt <sha1 in hex>"      a file with a cloud file record
//   "<folder>\b.txt"                    a file without one
// lower-cased byte by byte (ASCII only), sorted by their bytes, joined, and hashed with
// SHA-1; the result is the digest's 40 lower-case hexadecimal digits.  Without a view only
// the folder's own line is hashed.
#include <string>

#include "kalderCore/public/common/BaselineView.h"

// `view` (may be null) gives the entries below the folder, all levels.
std::string folderCheckDigest(const kalder::FilePath& folder, kalder::FileView* view);
