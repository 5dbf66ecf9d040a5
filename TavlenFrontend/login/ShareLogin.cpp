// The shared login record: an INI file of one section in the user data folder, read and written
// whole; a file that is too large or not text reads as no record.
#include "TavlenFrontend/login/ShareLogin.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/DiskUtilFile.h"

namespace VurUrar {
namespace GUI {

namespace {

const char kFileName[] = "ShareLogin.ini";
const char kSection[] = "[ShareTitle]";
constexpr size_t kMaxFileBytes = 4096;
constexpr size_t kMaxUinChars = 259;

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
  std::ifstream in(path, std::ios::binary);
  if (!in) return 2;
  std::string text(kMaxFileBytes + 1, '\0');
  in.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMaxFileBytes) return 2;
  int status = 2;
  bool inSection = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') {
      inSection = line == kSection;
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "status") {
      char* end = nullptr;
      long v = std::strtol(value.c_str(), &end, 10);
      if (end != value.c_str()) status = static_cast<int>(v);
    } else if (key == "uin") {
      uin = Util::Convert::Utf8ToWS(value.substr(0, kMaxUinChars));
    }
  }
  return status;
}

void WriteShareLoginInfo(int status, const CZentStringW& uin) {
  const std::string path = FilePath();
  if (path.empty()) return;
  std::string value = Util::Convert::Utf8FromWS(uin.Std()).Std();
  // One line per value: a line break in the account text would make a second key.
  for (char& c : value)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << kSection << "\nstatus=" << status << "\nuin=" << value << "\n";
    if (!out) return;
  }
  chmod(temp.c_str(), 0600);
  std::rename(temp.c_str(), path.c_str());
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
