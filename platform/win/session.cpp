/*
 * Answers Win32-style session, account and version queries from the passwd database, the host name
 * and /proc. Buffers that callers later free come from AllocOut, and both public free functions
 * lead to FreeOut, which recognises them by their header. ComputerName supplies the single domain
 * name, so the name a session query reports is the one LookupAccountNameW accepts before a
 * backslash. That lookup fills in a binary SID through MakeSid, in the layout
 * ConvertSidToStringSidW decodes.
 */
#include "platform/win/session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"

namespace {

// A buffer handed to the caller: a header before the payload so that the free functions can
// tell it from anything else.
const uint32_t kBufMagic = 0x53455353u;  // "SESS"

// The magic takes 4 bytes, but the header is 16, so the payload keeps the block's alignment up to
// that size. FreeOut steps back by the same 16; change both together.
void* AllocOut(size_t bytes) {
  char* p = static_cast<char*>(std::calloc(1, bytes + 16));
  if (!p) return nullptr;
  std::memcpy(p, &kBufMagic, 4);
  return p + 16;
}

// Reads the 16 bytes before p, so p must be the payload pointer itself, not one into the middle of
// a buffer. Without the magic the block is left alone.
void FreeOut(void* p) {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  uint32_t magic;
  std::memcpy(&magic, base, 4);
  if (magic != kBufMagic) return;
  std::memset(base, 0, 4);
  std::free(base);
}

// The byte count includes the terminator: "abc" gives 16 where wchar_t has 4 bytes. It stays
// unwritten when allocation fails.
wchar_t* CopyOut(const std::wstring& text, DWORD* bytes) {
  wchar_t* out = static_cast<wchar_t*>(AllocOut((text.size() + 1) * sizeof(wchar_t)));
  if (!out) return nullptr;
  std::wmemcpy(out, text.c_str(), text.size() + 1);
  if (bytes) *bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  return out;
}

// "buildserver-west-2.lan" loses its domain, is cut to "buildserver-wes" and then folded. A failed
// query or an empty result gives LOCALHOST, so callers always have a name.
std::wstring ComputerName() {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) return L"LOCALHOST";
  std::string h(host);
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  if (h.size() > 15) h.resize(15);
  std::wstring w = winplat::FoldCase(winplat::Utf8ToWide(h));
  return w.empty() ? L"LOCALHOST" : w;
}

// Binary SID: revision 1, sub-authority count, 6-byte authority (big-endian), sub-authorities
// (little-endian 32-bit).  Local users: S-1-22-1-<uid>.
const size_t kSidSize = 8 + 2 * 4;

// out must hold kSidSize (16) bytes. For uid 1000 (0x3E8) the last four are E8 03 00 00; the
// authority 22 sits in byte 7, the lowest of its big-endian field.
void MakeSid(uint32_t uid, BYTE* out) {
  std::memset(out, 0, kSidSize);
  out[0] = 1;
  out[1] = 2;
  out[7] = 22;
  uint32_t sub[2] = {1, uid};
  for (int i = 0; i < 2; ++i)
    for (int b = 0; b < 4; ++b) out[8 + 4 * i + b] = static_cast<BYTE>(sub[i] >> (8 * b));
}

}  // namespace

namespace winplat {

std::wstring CurrentUserName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The entry's strings lie in buf, so the name is converted before returning. Without a usable
  // entry the uid in decimal stands in.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &res) == 0 && res) return Utf8ToWide(res->pw_name);
  return std::to_wstring(static_cast<unsigned long>(getuid()));
}

}  // namespace winplat

BOOL ProcessIdToSessionId(DWORD processId, DWORD* sessionId) {
  struct stat st;
  // A process exists when it has a /proc directory; whichever user owns it, it counts as session
  // 1.
  if (!sessionId || stat(("/proc/" + std::to_string(processId)).c_str(), &st) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *sessionId = 1;
  return TRUE;
}

// Server and session id are ignored: the answer always describes this process's own user and
// machine.
BOOL WTSQuerySessionInformationW(HANDLE, DWORD, WTS_INFO_CLASS infoClass, wchar_t** buffer,
                                 DWORD* bytes) {
  if (!buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring text;
  if (infoClass == WTSUserName)
    text = winplat::CurrentUserName();
  else if (infoClass == WTSDomainName)
    text = ComputerName();
  else {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *buffer = CopyOut(text, bytes);
  return *buffer ? TRUE : FALSE;
}

BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT format, char* buffer, DWORD* size) {
  if (!buffer || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name;
  if (format == ComputerNameDnsHostname) {
    char host[256] = {0};
    if (gethostname(host, sizeof host - 1) != 0) {
      winplat::SetLastErrorFromErrno();
      return FALSE;
    }
    name = host;
  } else {
    name = winplat::WideToUtf8(ComputerName());
  }
  // Sizes count UTF-8 bytes: "box" needs 4 and reports 3 on success.
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

void WTSFreeMemory(void* memory) { FreeOut(memory); }

void* LocalAlloc(UINT, size_t bytes) { return AllocOut(bytes); }

void* LocalFree(void* memory) {
  FreeOut(memory);
  return nullptr;
}

BOOL LookupAccountNameW(const wchar_t*, const wchar_t* accountName, PSID sid, DWORD* sidSize,
                        wchar_t* domain, DWORD* domainSize, SID_NAME_USE* use) {
  if (!accountName || !sidSize || !domainSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring account(accountName), dom;
  size_t slash = account.find(L'\\');
  if (slash != std::wstring::npos) {
    dom = account.substr(0, slash);
    account = account.substr(slash + 1);
  }
  std::wstring here = ComputerName();
  if (!dom.empty() && winplat::FoldCase(dom) != here) {  // here is folded already
    SetLastError(1332);                                  // ERROR_NONE_MAPPED
    return FALSE;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // The account is resolved before the buffers are checked, so an unknown name fails with 1332
  // even in a call that only asks for sizes.
  if (getpwnam_r(winplat::WideToUtf8(account).c_str(), &pw, buf, sizeof buf, &res) != 0 || !res) {
    SetLastError(1332);  // ERROR_NONE_MAPPED
    return FALSE;
  }
  // A null sid or domain also counts as too small, and both needed sizes are written together, so
  // one call learns both. For domain "BOX" that is 16 and 4; success then reports 3, without the
  // NUL.
  bool small = !sid || *sidSize < kSidSize || !domain || *domainSize < here.size() + 1;
  if (small) {
    *sidSize = static_cast<DWORD>(kSidSize);
    *domainSize = static_cast<DWORD>(here.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  MakeSid(static_cast<uint32_t>(res->pw_uid), static_cast<BYTE*>(sid));
  *sidSize = static_cast<DWORD>(kSidSize);
  std::wmemcpy(domain, here.c_str(), here.size() + 1);
  *domainSize = static_cast<DWORD>(here.size());
  if (use) *use = SidTypeUser;
  return TRUE;
}

// The SID carries no total length: the caller must supply 8 bytes plus 4 for each sub-authority
// counted in byte 1. MakeSid's result for uid 1000 becomes "S-1-22-1-1000".
BOOL ConvertSidToStringSidW(PSID sid, wchar_t** text) {
  if (!sid || !text) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* s = static_cast<const BYTE*>(sid);
  if (s[0] != 1 || s[1] > 15) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t authority = 0;
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | s[i];
  std::wstring out = L"S-1-" + std::to_wstring(authority);
  for (int i = 0; i < s[1]; ++i) {
    uint32_t v = 0;
    // The cast comes before the shift because a BYTE promotes to signed int, where a high byte
    // shifted by 24 would reach the sign bit.
    for (int b = 0; b < 4; ++b) v |= static_cast<uint32_t>(s[8 + 4 * i + b]) << (8 * b);
    out += L"-" + std::to_wstring(v);
  }
  *text = CopyOut(out, nullptr);
  return *text ? TRUE : FALSE;
}

BOOL GetComputerNameW(wchar_t* buffer, DWORD* size) {
  if (!buffer || !size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::wstring name = ComputerName();
  if (*size < name.size() + 1) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (!info || (info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW) &&
                info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOEXW))) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD size = info->dwOSVersionInfoSize;
  // Clears as much as the caller's declared size, leaving the size field itself intact. The larger
  // structure begins with the same fields, so the assignments below suit both, and its service
  // pack, suite and product fields read 0.
  std::memset(reinterpret_cast<char*>(info) + sizeof(DWORD), 0, size - sizeof(DWORD));
  info->dwMajorVersion = 10;
  info->dwMinorVersion = 0;
  info->dwBuildNumber = 0;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  return TRUE;
}
