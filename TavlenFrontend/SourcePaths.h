// The source tree's layouts ("platformxtml:") and the frontend's own images ("platformtheme:"),
// for the tests and for a host run from the build tree; an installed host finds
// <prefix>/share/tavlen/frontend/{layouts,theme} first.  Their values are compiled into one file
// the build generates, so that no other file's compiled form holds the checkout's path and another
// clone's build reuses it.
#pragma once

#include "TavlenFrontend/frontend_export.h"

TAVLEN_FRONTEND_EXPORT extern const char kFrontendSourceLayouts[];
TAVLEN_FRONTEND_EXPORT extern const char kFrontendSourceTheme[];

#define TAVLEN_FRONTEND_LAYOUTS kFrontendSourceLayouts
#define TAVLEN_FRONTEND_THEME kFrontendSourceTheme
