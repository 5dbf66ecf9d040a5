#pragma once
// VurUrar::DiskUtil: running programs of the product, shell launches, privileges, the logon
// session's access descriptor, and facts about the system and the product's version.
//
// A process found by name is handed out only when its image carries a signature that
// verifies (CheckFileTrust) and whose signer is exactly the maker's signer name: the setting
// $TAVLEN_SIGNER_NAME, default "Zenvoro".

#include <list>
#include <string>

#include "base/base_export.h"
#include "platform/win/win_types.h"

struct SECURITY_DESCRIPTOR;

namespace VurUrar {
namespace DiskUtil {

TAVLEN_BASE_EXPORT std::wstring MakerSignerName();

TAVLEN_BASE_EXPORT uint32_t GetProcessId(std::wstring name);
TAVLEN_BASE_EXPORT HANDLE GetProcessHandle(std::wstring name);
// Ends every maker-signed process of that name; gives up after a bounded number of rounds.
TAVLEN_BASE_EXPORT void KillProcess(const std::wstring& name);
TAVLEN_BASE_EXPORT void RunProgram(const std::wstring& path);
TAVLEN_BASE_EXPORT void OnFileInDefault(const std::wstring& path);
TAVLEN_BASE_EXPORT void OpenFolderAndSelectFile(const std::wstring& path);
TAVLEN_BASE_EXPORT void OpenFolderAndSelectFiles(const wchar_t* folder,
                                                 std::list<std::wstring>& names);
TAVLEN_BASE_EXPORT uint32_t SetPrivilege(const wchar_t* name, int enable);
TAVLEN_BASE_EXPORT int GetLogonSessionOnlyDACL(SECURITY_DESCRIPTOR** out);
TAVLEN_BASE_EXPORT int IsWow64();
TAVLEN_BASE_EXPORT std::wstring GetOSName();
TAVLEN_BASE_EXPORT std::wstring GetOSVersion();
TAVLEN_BASE_EXPORT void GetComputeName(std::wstring& out);
TAVLEN_BASE_EXPORT unsigned int GetLocalVersion();
// The version text stored in the file (see TAVLEN_EMBED_FILE_VERSION in base/Version.h),
// written major.minor.revision.build.
TAVLEN_BASE_EXPORT int GetTavlenResVersion(const wchar_t* file, unsigned long& major,
                                           unsigned long& minor, unsigned long& build,
                                           unsigned long& revision);

}  // namespace DiskUtil
}  // namespace VurUrar
