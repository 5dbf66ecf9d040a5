// Plain values of a file info, and the file info made of them: see common/MutableFileInfo.h.
#pragma once

#include "kalderCore/public/common/MutableFileInfo.h"
