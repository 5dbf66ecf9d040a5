// The shared login record: an INI file of one section in the user data folder (platform/win's
// profile functions); a file too large to be a record reads as none.
#include "TavlenFrontend/login/ShareLogin.h"

#include <sys/stat.h>

#include <cwchar>

#include "base/DiskUtilFile.h"
#include "platform/win/ini_file.h"

namespace VurUrar {
namespace GUI {

namespace {

const char kFileName[] = "ShareLogin.ini";
const wchar_t kSection[] = L"ShareTitle";
constexpr size_t kMaxFileBytes = 4096;
constexpr DWORD kMaxUinChars = 259;

std::string FilePath() {
  CZentStringW dir = GetShareLoginDir();
  if (dir.IsEmpty()) return std::string();
  return Util::Convert::Utf8FromWS(dir.Std()).Std() + "/" + kFileName;
}

}  // namespace

int CreateDirectoryPath(const CZentStringW& path) {
  const std::string utf8 = Util::Convert::Utf8FromWS(path.Std()).Std();
  if (utf8.empty()) return 0;
  for (size_t i = 1; i <= utf8.size(); ++i) {
    if (i < utf8.size() && utf8[i] != '/') continue;
    mkdir(utf8.substr(0, i).c_str(), 0700);
  }
  struct stat st {};
  return stat(utf8.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

CZentStringW GetShareLoginDir() {
  // Without a data folder there is no record (never a file at the root).
  const std::string dir = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, false);
  if (dir.empty()) return CZentStringW();
  CZentStringW wide = Util::Convert::Utf8ToWS(dir);
  return CreateDirectoryPath(wide) ? wide : CZentStringW();
}

int ReadShareLoginInfo(CZentStringW& uin) {
  uin.Empty();
  const std::string path = FilePath();
  if (path.empty()) return 2;
  // A record is a few lines: anything larger is not one.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFileBytes))
    return 2;
  const std::wstring file = Util::Convert::Utf8ToWS(path).Std();
  const int status = static_cast<int>(GetPrivateProfileIntW(kSection, L"status", 2, file.c_str()));
  wchar_t text[kMaxUinChars + 1] = {0};
  GetPrivateProfileStringW(kSection, L"uin", L"", text, kMaxUinChars + 1, file.c_str());
  uin = text;
  return status;
}

void WriteShareLoginInfo(int status, const CZentStringW& uin) {
  const std::string path = FilePath();
  if (path.empty()) return;
  // One line per value: a line break in the account text would make a second key.
  std::wstring value = uin.Std();
  for (wchar_t& c : value)
    if (c == L'\n' || c == L'\r') c = L' ';
  const std::wstring file = Util::Convert::Utf8ToWS(path).Std();
  wchar_t number[16];
  swprintf(number, 16, L"%d", status);
  WritePrivateProfileStringW(kSection, L"status", number, file.c_str());
  WritePrivateProfileStringW(kSection, L"uin", value.c_str(), file.c_str());
  chmod(path.c_str(), 0600);
}

bool IsNeedShareLogin(const CZentStringW& candidate, CZentStringW& recorded) {
  const int status = ReadShareLoginInfo(recorded);
  if (status == 1) {
    if (candidate.IsEmpty() || candidate == recorded) return true;
  } else if (status == 2) {
    if (candidate.IsEmpty()) return true;
  } else {
    return false;
  }
  WriteShareLoginInfo(0, CZentStringW());
  return false;
}

}  // namespace GUI
}  // namespace VurUrar
