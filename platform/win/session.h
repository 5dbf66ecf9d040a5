#pragma once
// Session, account and system queries.  The user of the desktop session is the user this
// process runs as; accounts are local to the machine (domain = the computer name) and their
// security identifiers are "S-1-22-1-<uid>".  The version query reports the Windows facility
// level the stand-in offers (NT platform, 10.0), which code written for that level expects.
#include <string>

#include "platform/win/win_types.h"

typedef void* PSID;

enum WTS_INFO_CLASS { WTSUserName = 5, WTSDomainName = 7 };
enum SID_NAME_USE { SidTypeUser = 1, SidTypeGroup = 2, SidTypeDomain = 3 };
#define WTS_CURRENT_SERVER_HANDLE (static_cast<HANDLE>(nullptr))

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

// The session of a running process (1: the desktop session); FALSE when there is no such process.
BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId);
// The user or domain name of a session, in a buffer released with WTSFreeMemory; bytes counts
// the terminator.
BOOL WTSQuerySessionInformationW(HANDLE server, DWORD sessionId, WTS_INFO_CLASS infoClass,
                                 wchar_t** buffer, DWORD* bytes);
void WTSFreeMemory(void* memory);
// "DOMAIN\user" or "user" of a local account: its identifier (binary SID form) and domain.
// Sizes are in, capacity, and out, needed (bytes for the SID, characters with the NUL for the
// domain); a buffer too small gives ERROR_INSUFFICIENT_BUFFER.
BOOL LookupAccountNameW(const wchar_t* systemName, const wchar_t* accountName, PSID sid,
                        DWORD* sidSize, wchar_t* domain, DWORD* domainSize, SID_NAME_USE* use);
// "S-1-..." in a buffer released with LocalFree.
BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text);
// Zero-filled memory that LocalFree releases.
void* LocalAlloc(UINT flags, size_t bytes);
void* LocalFree(void* memory);

// The computer's NetBIOS name: the host name up to its first dot, upper case, at most 15
// characters.  size: in, capacity with the NUL; out, the length.
BOOL GetComputerNameW(wchar_t* buffer, DWORD* size);
enum COMPUTER_NAME_FORMAT { ComputerNameNetBIOS = 0, ComputerNameDnsHostname = 1 };
// ComputerNameDnsHostname: the host name as the system keeps it, UTF-8, not folded or cut;
// ComputerNameNetBIOS: the name of GetComputerNameW.  *size: the buffer's size in; the length
// without the NUL out (or the size needed, with ERROR_MORE_DATA).
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, DWORD* size);
// Takes OSVERSIONINFOW or OSVERSIONINFOEXW, told apart by dwOSVersionInfoSize.
BOOL GetVersionExW(OSVERSIONINFOW* info);

// A security descriptor: access limited to the processes of one user (the logon session's).
struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  uint32_t OwnerUid;
  DWORD Mode;  // permission bits for objects made with it (0700 / 0600)
};

namespace winplat {
// The name of the user this process runs as.
std::wstring CurrentUserName();
}  // namespace winplat
