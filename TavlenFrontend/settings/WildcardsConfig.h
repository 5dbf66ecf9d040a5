#pragma once
// The wildcard lists of the accounts: file-name patterns whose matches the sync leaves out.  The
// wildcard editor writes them; the daemon link sends them with the filter request (22233).
//
// Stored in the settings service, section "WildcardsDomain" (all-users scope), key
// "WildcardsSubKey": a marker node "WildcardsConfig" that must exist before any list is read,
// and beside it one node per account named by its uin ("%llu"), whose text array
// "WildcardsItems" is the list in order.  A missing service, section, key or node reads as the
// empty list; a failed write leaves the stored list as it was.  UI thread only.
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {

TAVLEN_FRONTEND_EXPORT std::vector<CZentStringW> GetWildcardsConfig(const CZentStringW& account);
// True when the list was stored (an empty list stores an empty array).
TAVLEN_FRONTEND_EXPORT bool SetWildcardsConfig(const CZentStringW& account,
                                               const std::vector<CZentStringW>& patterns);

}  // namespace VurUrar
