// Path rules: which paths of a sync root take part in syncing; see common/PathFilter.h, where
// the repositories of the foundation find them too.
#pragma once

#include "kalderCore/public/common/PathFilter.h"
