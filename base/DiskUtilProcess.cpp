#include "base/DiskUtilProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <vector>

#include "base/DiskUtilPath.h"
#include "base/DiskUtilString.h"
#include "base/SignatureCheck.h"
#include "base/Version.h"
#include "platform/win/error_codes.h"
#include "platform/win/process.h"
#include "platform/win/session.h"
#include "platform/win/shell.h"

namespace VurUrar {
namespace DiskUtil {

namespace {

// Program names drop ".exe"; a name given with it matches too.
std::wstring ProgramKey(const std::wstring& name) {
  std::wstring f = FoldCase(name);
  if (f.size() > 4 && f.compare(f.size() - 4, 4, L".EXE") == 0) f.resize(f.size() - 4);
  return f;
}

// Walks the process list; calls visit(pid) for each match other than this process until it
// returns true.
template <typename Visit>
bool ForEachMatch(const std::wstring& name, Visit visit) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE || !snap) return false;
  std::wstring key = ProgramKey(name);
  DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W e;
  e.dwSize = sizeof e;
  bool done = false;
  for (BOOL ok = Process32FirstW(snap, &e); ok && !done; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) continue;
    if (ProgramKey(e.szExeFile) != key) continue;
    done = visit(e.th32ProcessID);
  }
  CloseHandle(snap);
  return done;
}

bool Authentic(HANDLE process) {
  wchar_t image[260] = {0};
  DWORD size = 260;
  if (!QueryFullProcessImageNameW(process, 0, image, &size)) return false;
  if (!CheckFileTrust(image)) return false;
  wchar_t subject[1024] = {0};
  FetchSignatureInfo(image, subject, 1023);
  // The signer must be the maker itself, not any name that merely contains it.
  return subject[0] != 0 && MakerSignerName() == subject;
}

const int kKillRounds = 32;

}  // namespace

std::wstring MakerSignerName() {
  const char* env = std::getenv("TAVLEN_SIGNER_NAME");
  return env && *env ? Utf8ToWS(env) : std::wstring(L"Zenvoro");
}

uint32_t GetProcessId(std::wstring name) {
  uint32_t found = 0;
  ForEachMatch(name, [&](DWORD pid) {
    found = pid;
    return true;
  });
  return found;
}

HANDLE GetProcessHandle(std::wstring name) {
  HANDLE found = nullptr;
  ForEachMatch(name, [&](DWORD pid) {
    HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    if (!h) return false;
    if (Authentic(h)) {
      found = h;
      return true;
    }
    CloseHandle(h);
    return false;
  });
  return found;
}

void KillProcess(const std::wstring& name) {
  for (int round = 0; round < kKillRounds; ++round) {
    HANDLE h = GetProcessHandle(name);
    if (!h) return;
    TerminateProcess(h, 0);
    // Up to 50 ms for it to end before the list is taken again.
    WaitForSingleObject(h, 50);
    CloseHandle(h);
  }
}

void RunProgram(const std::wstring& path) {
  struct stat st;
  if (stat(Utf8FromWS(path).c_str(), &st) != 0) return;
  ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOW);
}

void OnFileInDefault(const std::wstring& path) {
  ShellExecuteW(nullptr, L"open", path.c_str(), nullptr, nullptr, SW_SHOW);
}

void OpenFolderAndSelectFile(const std::wstring& path) {
  std::wstring folder, name;
  GetFilePathAndNameWithoutSlash(path, folder, name);
  std::list<std::wstring> names{name};
  OpenFolderAndSelectFiles(folder.c_str(), names);
}

void OpenFolderAndSelectFiles(const wchar_t* folder, std::list<std::wstring>& names) {
  if (!folder || names.empty()) return;
  std::wstring dir(folder);
  std::vector<std::string> items;
  for (const std::wstring& entry : names) {
    // The text from the last separator on (kept whole when it has none).
    size_t at = entry.rfind(L'/');
    std::wstring item = at == std::wstring::npos ? entry : entry.substr(at);
    std::wstring full = dir + item;
    if (full.size() >= 4096) continue;
    struct stat st;
    std::string native = Utf8FromWS(full);
    if (stat(native.c_str(), &st) != 0) continue;  // gone: not shown
    items.push_back(native);
  }
  if (items.empty()) return;
  std::string d = Utf8FromWS(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  winplat::ShowItemsInFolder(d, items);
}

uint32_t SetPrivilege(const wchar_t* name, int) {
  // Processes here hold no token privileges; as when the token lacks one, adjusting succeeds.
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  return ERROR_SUCCESS;
}

int GetLogonSessionOnlyDACL(SECURITY_DESCRIPTOR** out) {
  if (!out) return 0;
  // Released by the caller with LocalFree.
  SECURITY_DESCRIPTOR* sd =
      static_cast<SECURITY_DESCRIPTOR*>(LocalAlloc(0, sizeof(SECURITY_DESCRIPTOR)));
  if (!sd) return 0;
  sd->Revision = 1;
  sd->OwnerUid = static_cast<uint32_t>(getuid());
  sd->Mode = 0700;
  *out = sd;
  return 1;
}

int IsWow64() { return 0; }

std::wstring GetOSName() {
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
  return L"Microsoft Windows " + std::to_wstring(v.dwMajorVersion) + L"." +
         std::to_wstring(v.dwMinorVersion);
}

std::wstring GetOSVersion() {
  OSVERSIONINFOEXW v = {};
  v.dwOSVersionInfoSize = sizeof v;
  GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&v));
  return std::to_wstring(v.dwMajorVersion) + L"." + std::to_wstring(v.dwMinorVersion);
}

void GetComputeName(std::wstring& out) {
  wchar_t buf[16] = {0};
  DWORD size = 16;
  out = GetComputerNameW(buf, &size) ? buf : L"";
}

unsigned int GetLocalVersion() {
  unsigned int major = Version::GetInternalMajor(), minor = Version::GetInternalMinor();
  return (major * 1000u + minor * 10u + Version::GetInternalRevision()) * 10000u +
         Version::GetInternalBuild();
}

int GetTavlenResVersion(const wchar_t* file, unsigned long& major, unsigned long& minor,
                        unsigned long& build, unsigned long& revision) {
  if (!file) return 0;
  std::ifstream in(Utf8FromWS(file), std::ios::binary);
  if (!in) return 0;
  const std::string marker = std::string("\x01Tavlen") + "FileVersion=";
  const size_t kChunk = 1 << 16;
  // The tail kept from one chunk for the next: a marker and its text (under 64 bytes) that the
  // chunk's end cut are read again whole.
  const size_t kKept = 128;
  const size_t kLimit = 256u << 20;  // binaries larger than this are not searched further
  // The daemon reads its own 10 MB binary at every start: the search is memmem's (the
  // marker's first byte is common in code), over one buffer that is never copied whole.
  std::vector<char> buf(kKept + kChunk);
  std::string text;
  size_t have = 0, total = 0;
  while (text.empty() && in && total < kLimit) {
    in.read(buf.data() + have, static_cast<std::streamsize>(kChunk));
    const size_t n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    total += n;
    have += n;
    const char* from = buf.data();
    const char* end = buf.data() + have;
    while (const void* hit = memmem(from, static_cast<size_t>(end - from), marker.data(),
                                    marker.size())) {
      const char* start = static_cast<const char*>(hit) + marker.size();
      const void* stop = memchr(start, '\0', static_cast<size_t>(end - start));
      if (stop == nullptr) break;  // completes in the next chunk
      const size_t size = static_cast<size_t>(static_cast<const char*>(stop) - start);
      if (size > 0 && size < 64) {
        text.assign(start, size);
        break;
      }
      from = static_cast<const char*>(hit) + 1;
    }
    if (have > kKept) {
      memmove(buf.data(), buf.data() + have - kKept, kKept);
      have = kKept;
    }
  }
  if (text.empty()) return 0;
  std::vector<std::wstring> pieces;
  SplitString(Utf8ToWS(text), L".", pieces);
  if (pieces.size() != 4) return 0;
  major = static_cast<unsigned long>(StringToIntW(pieces[0]));
  minor = static_cast<unsigned long>(StringToIntW(pieces[1]));
  revision = static_cast<unsigned long>(StringToIntW(pieces[2]));
  build = static_cast<unsigned long>(StringToIntW(pieces[3]));
  return 1;
}

}  // namespace DiskUtil
}  // namespace VurUrar
