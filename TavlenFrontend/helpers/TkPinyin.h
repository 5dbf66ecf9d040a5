#pragma once
// Tavkit pinyin ordering: names mixing Chinese characters and Latin letters ordered and
// indexed by the spelling of their characters, from the theme's table "platformtheme:Misc\word.dat"
// (UTF-16LE lines "<character><spelling>\r\n"), read once per process.
//
//   std::sort(names.begin(), names.end(),
//             [](const CZentStringW& a, const CZentStringW& b) { return Tavkit::CompareByPinyin(a,
//             b) < 0; });
#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace Tavkit {

// Negative, 0 or positive; Latin characters sort before all others.
TAVLEN_FRONTEND_EXPORT int CompareByPinyin(const CZentStringW& a, const CZentStringW& b);
// Upper-case Latin letters and the first letter of each character's spelling; 1 when not empty.
TAVLEN_FRONTEND_EXPORT int GetFirstSpellingLetter(CZentStringW text, CZentStringW& initials);
void LoadPinyinTable();
// Tests: forget the table and the failed-load mark, so that the next call reads the file again.
TAVLEN_FRONTEND_EXPORT void ResetPinyinTableForTesting();

}  // namespace Tavkit
