#pragma once
// Checks of the paths that arrive in requests, before any of them reaches a file call, the
// engine or the cloud lister.  Containment is decided on whole components, never on a text
// prefix, so "Root/../X" and "Rootx/a" are not inside "Root".
//
//   kalder::FilePath rel;
//   switch (PlaceUnder(L"/home/u/Sync", L"/home/u/Sync/a/./b", rel)) { ... }  // kInside, rel "a/b"
#include <string>

#include "kalderCore/public/common/FilePath.h"
#include "mirror_export.h"

namespace VurUrar {
namespace safepath {

enum Place { kOutside = 0, kRoot = 1, kInside = 2 };

// Where an absolute path lies against an absolute root: empty and "." components are dropped,
// a ".." component, a NUL or a relative path gives kOutside (as does an empty root).  The root's
// components must match as spelt, letter case included.
// `relative` receives the normalised path below the root ('/'-joined; empty for the root).
TAVLEN_MIRROR_EXPORT Place PlaceUnder(const std::wstring& root, const std::wstring& path,
                                      kalder::FilePath& relative);

// An absolute local path that a request names as a folder to work in: it begins with '/' and
// has no ".." component and no NUL.  Empty and "." components are tolerated.  A request's path
// is at most kMaxRequestPath bytes (the longest path the system takes in one call).
constexpr size_t kMaxRequestPath = 4096;
TAVLEN_MIRROR_EXPORT bool IsSafeAbsolute(const std::string& path);

// A relative path that may name something below the sync root or a cloud folder: no ".."
// component, no NUL, not absolute, at most kMaxRequestPath bytes.  Empty and "." components
// are tolerated (the empty path is the root).
TAVLEN_MIRROR_EXPORT bool IsSafeRelative(const std::string& path);

// The one spelling of a sync folder the daemon compares and stores: an absolute path with every
// link, "." component, doubled and trailing '/' of its existing part resolved (as the file
// system resolves it), the missing rest appended by whole components.  Empty for a path that
// IsSafeAbsolute refuses.  "/a/Sync/", "/a//Sync", "/a/./Sync" and a link to "/a/Sync" all give
// "/a/Sync".  Also empty for a path longer than kMaxRequestPath.
TAVLEN_MIRROR_EXPORT std::string NormaliseFolder(const std::string& path);

// Opens the folder `path`, which must lie strictly inside `root`, taking every step below the
// root from the descriptor of the step above and never following a link there; with `create`
// missing folders are made (0700).  The descriptor, or -1 with the errno value in *err: EPERM
// when the path is not inside the root, ELOOP or ENOTDIR when a link or a file is on the way,
// ENOENT when a folder is missing.  The caller closes the descriptor.
TAVLEN_MIRROR_EXPORT int OpenFolderInside(const std::string& root, const std::string& path,
                                          bool create, int* err);

}  // namespace safepath
}  // namespace VurUrar
