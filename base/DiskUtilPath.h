#pragma once
// VurUrar::DiskUtil: paths and file names.  Local paths use '/' as their separator (where the
// Windows form has '\'); GetFileName, GetFileNameWithoutSlash and
// GetFilePathAndNameWithoutSlash also accept '\', whichever of the two stands later.  Paths
// compare without regard to case through FoldCase.

#include <string>
#include <vector>

#include "base/base_export.h"

namespace VurUrar {
namespace DiskUtil {

// The one case folding of paths and names (simple upper-casing of every character).
TAVLEN_BASE_EXPORT std::wstring FoldCase(const std::wstring& text);

TAVLEN_BASE_EXPORT void GetFileName(const std::wstring& path, std::wstring& out);
TAVLEN_BASE_EXPORT void GetFileNameWithoutSlash(const std::wstring& path, std::wstring& out);
TAVLEN_BASE_EXPORT void GetFilePath(const std::wstring& path, std::wstring& out);
TAVLEN_BASE_EXPORT void GetFilePathAndNameWithoutSlash(const std::wstring& path,
                                                       std::wstring& folder, std::wstring& name);
TAVLEN_BASE_EXPORT std::wstring GetFileExt(const std::wstring& path);
TAVLEN_BASE_EXPORT std::wstring GetParentDir(const std::wstring& path);
TAVLEN_BASE_EXPORT int GetPathLevel(const std::wstring& path, const wchar_t* sep);
TAVLEN_BASE_EXPORT void SplitPath(const std::wstring& path, std::vector<std::wstring>& out,
                                  const wchar_t* sep);
TAVLEN_BASE_EXPORT void CombinePath(const std::wstring& dir, const std::wstring& file,
                                    std::wstring& out);

TAVLEN_BASE_EXPORT bool IsChildPath(const std::wstring& parent, const std::wstring& child);
TAVLEN_BASE_EXPORT bool IsChild_or_SamePath(const std::wstring& parent, const std::wstring& path);

TAVLEN_BASE_EXPORT int IsFileExist(const std::wstring& path, int* isDir = nullptr);
TAVLEN_BASE_EXPORT int IsFileExist2(const std::wstring& path);
TAVLEN_BASE_EXPORT int IsFolder(const std::wstring& path);
TAVLEN_BASE_EXPORT int CheckDirectoryExist(std::wstring path);
TAVLEN_BASE_EXPORT int CreateAllDirectory(const std::wstring& path);
TAVLEN_BASE_EXPORT bool CreateDir(const std::string& path);

TAVLEN_BASE_EXPORT bool IsDeviceFileName(const std::wstring& name);
TAVLEN_BASE_EXPORT bool IsFileNameCharValid(const std::wstring& name);
TAVLEN_BASE_EXPORT bool IsFileNameLengthValid(const std::wstring& name, int limit);
TAVLEN_BASE_EXPORT bool IsFileNameTooLong(const std::wstring& name, int limit);
TAVLEN_BASE_EXPORT bool IsFileNameValid(const std::wstring& name, int limit);

TAVLEN_BASE_EXPORT void ResizeFormatFileName(std::wstring& text, int maxLen);

// Folders end with '/' where the Windows form ends with '\'.
TAVLEN_BASE_EXPORT std::wstring GetModulePath(int ofProcess);
TAVLEN_BASE_EXPORT std::wstring GetExeDir();
TAVLEN_BASE_EXPORT std::wstring GetAppdataPath();
TAVLEN_BASE_EXPORT std::wstring GetUserAppDataPath();
TAVLEN_BASE_EXPORT std::wstring GetVersionFilePath();
TAVLEN_BASE_EXPORT std::string GetTempPathW();

}  // namespace DiskUtil
}  // namespace VurUrar
