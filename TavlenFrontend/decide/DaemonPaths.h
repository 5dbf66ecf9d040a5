#pragma once
// Paths that the daemon or the drive hands the UI (conflict pairs, history rows, listed folder
// names) are relative and '\'-separated.  Before any file call they are checked here: an
// absolute path, a ".." or "." component, an empty component, a NUL, and a path whose folder
// leads out of the sync folder through a link are refused.
//
//   std::string full;
//   if (decide::ResolveUnderRoot(L"/home/u/Tavlen", L"docs\\a.txt", &full)) ...  // "/home/u/Tavlen/docs/a.txt"
#include <string>

#include "TavlenFrontend/frontend_export.h"

namespace VurUrar {
namespace GUI {
namespace decide {

// A single name from a listing: not empty, not "." or "..", no '\', '/' or NUL.
TAVLEN_FRONTEND_EXPORT bool IsSafeName(const std::wstring& name);
TAVLEN_FRONTEND_EXPORT bool IsSafeName(const std::string& utf8Name);

// The local path of a relative path below root (root itself for ""), or false when refused.
// The item itself may be a link (it is moved or shown, not followed); every folder above it
// must resolve inside the resolved root.
TAVLEN_FRONTEND_EXPORT bool ResolveUnderRoot(const std::wstring& root, const std::wstring& relative,
                                             std::string* full);

}  // namespace decide
}  // namespace GUI
}  // namespace VurUrar
