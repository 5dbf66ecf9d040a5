#pragma once
// Identifying keys of an engine entry's cloud metadata, as text for reports: folder keys in
// lower-case hexadecimal, the file id as it is.  Each gives the empty text when the entry is
// empty, has no cloud metadata, or holds a record of the other kind.
#include <string>

#include "kalderCore/public/common/BaselineView.h"

std::string dirKeyHexOf(const kalder::FileInfoPtr& info);
std::string dirParentKeyHexOf(const kalder::FileInfoPtr& info);
std::string fileIdOf(const kalder::FileInfoPtr& info);
std::string fileParentKeyHexOf(const kalder::FileInfoPtr& info);
