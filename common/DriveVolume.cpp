/*
 * Shows folders as drive letters by defining, finding and removing DOS device names, and answers
 * questions about USB storage, path validity and blocked device names. The drive code keeps no
 * list of its own: it reads the system's current definitions again on each call, so
 * GetMountVolumel asks IsMountedPath before it defines anything. Defining, finding and removing
 * all build the target as the raw prefix plus the folder without trailing separators, and must
 * stay in step to match. The USB check goes from path to volume to bus type, and the block-list
 * check loads its file afresh each time.
 */
#include "common/DriveVolume.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "base/DiskUtilPath.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilString.h"
#include "platform/win/dos_devices.h"
#include "platform/win/volume.h"

namespace VurUrar {
namespace {

// Four characters long; IsVDiskPath relies on that length when it tests for the prefix and cuts it
// off.
const wchar_t kRawPrefix[] = L"\\??\\";

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Trailing separators removed; a path that is only a separator keeps it.
std::wstring WithoutTrailingSeparators(std::wstring path) {
  while (path.size() > 1 && IsSeparator(path.back())) path.pop_back();
  return path;
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

bool IsDirectory(const std::wstring& path) {
  std::string narrow;
  DiskUtil::WCharToMByte(path, narrow);
  return DiskUtil::IsDirectoryPath(narrow);
}

// The first target of a device name, as reported; empty when it is not defined.
std::wstring FirstTarget(const std::wstring& device) {
  // A target that does not fit in 260 characters makes the query fail, so such a device reads as
  // not defined.
  std::vector<wchar_t> buf(260, 0);
  if (!QueryDosDeviceW(device.c_str(), buf.data(), static_cast<DWORD>(buf.size())))
    return std::wstring();
  // The buffer may hold several strings, each ended by a null; building from the pointer stops at
  // the first one, the current definition.
  return std::wstring(buf.data());
}

std::wstring Trim(const std::wstring& text) {
  // The end is cut first, so text of nothing but white space ends with both positions at 0 and
  // gives an empty string.
  size_t end = text.size();
  while (end > 0 && std::iswspace(text[end - 1])) --end;
  size_t start = 0;
  while (start < end && std::iswspace(text[start])) ++start;
  return text.substr(start, end - start);
}

}  // namespace

CVirtualDiskMng::CVirtualDiskMng() = default;
CVirtualDiskMng::~CVirtualDiskMng() = default;

std::wstring CVirtualDiskMng::GetAllDriverLetter() {
  std::vector<wchar_t> buf(512, 0);
  // The call is told 511 so that the last of the 512 zeroed elements stays a terminator. A result
  // above 511 means the list did not fit, and is treated like a failure.
  DWORD n = GetLogicalDriveStringsW(511, buf.data());
  std::wstring letters;
  if (n == 0 || n > 511) return letters;
  // Entries are null-terminated roots in a row: for "C:\", null, "D:\", null the loop keeps 'C',
  // skips to the null, steps over it and keeps 'D', giving "CD".
  for (size_t i = 0; i < n && buf[i];) {
    letters += buf[i];
    while (i < n && buf[i]) ++i;
    ++i;
  }
  return letters;
}

// Descending order makes IsMountedPath try the high letters first, the end from which
// GetMountVolumel hands them out.
std::wstring CVirtualDiskMng::GetAllDriverLetterR() {
  std::wstring letters = GetAllDriverLetter();
  std::reverse(letters.begin(), letters.end());
  return letters;
}

std::wstring CVirtualDiskMng::GetMountVolumel(const std::wstring& folder) {
  if (folder.empty()) return std::wstring();
  std::wstring drive;
  if (IsMountedPath(folder, &drive)) return drive;
  if (!IsDirectory(folder)) return folder;
  std::wstring target = kRawPrefix + WithoutTrailingSeparators(folder);
  std::wstring used = GetAllDriverLetterR();
  // The search below compares with capital letters, so a letter reported in lower case would
  // otherwise look free.
  for (wchar_t& c : used) c = static_cast<wchar_t>(std::towupper(c));
  for (wchar_t letter = L'Z'; letter >= L'D'; --letter) {
    if (used.find(letter) != std::wstring::npos) continue;
    std::wstring device = L" :";
    device[0] = letter;
    // The raw flag makes the system take the target as it stands, which is why the prefix is
    // already in it. Only the first free letter is tried: when defining it fails, the folder comes
    // back unchanged.
    if (DefineDosDeviceW(DDD_RAW_TARGET_PATH, device.c_str(), target.c_str())) return device + L"/";
    return folder;
  }
  return folder;
}

// Compares the prefixed path with the first target of each drive letter and stops at the first
// match. Ordinary volumes have targets such as "\Device\...", which cannot match because the text
// starts with the raw prefix.
int CVirtualDiskMng::IsMountedPath(const std::wstring& path, std::wstring* drive) {
  if (path.empty()) return 0;
  // Paths compare without regard to case, through the one folding of paths.
  std::wstring text = DiskUtil::FoldCase(kRawPrefix + WithoutTrailingSeparators(path));
  for (wchar_t letter : GetAllDriverLetterR()) {
    std::wstring device(1, letter);
    device += L':';
    std::wstring target = DiskUtil::FoldCase(FirstTarget(device));
    // A text shorter than the target also compares unequal here, so past this line text is at
    // least as long as target and the index used below is in range. A target that ends in a
    // separator, as for the root folder "/", has its boundary inside itself and needs no further
    // one.
    if (target.empty() || text.compare(0, target.size(), target) != 0) continue;
    // The target must end at a separator of path: a mapping of /a/box does not answer for
    // /a/boxes.
    if (text.size() != target.size() && !IsSeparator(text[target.size()]) &&
        !IsSeparator(target.back()))
      continue;
    if (drive) *drive = device + L"/";
    return 1;
  }
  return 0;
}

int CVirtualDiskMng::IsVDiskPath(const std::wstring& path, std::wstring* realPath) {
  if (path.size() < 2 || path[1] != L':') return 0;
  std::wstring device(1, static_cast<wchar_t>(std::towlower(path[0])));
  device += L':';
  std::wstring target = FirstTarget(device);
  if (target.empty()) return 0;
  // Real volumes fail this test. Passing it also guarantees the four characters that substr(4)
  // skips.
  if (Lower(target).compare(0, 4, kRawPrefix) != 0) return 0;
  if (realPath) *realPath = WithoutTrailingSeparators(target.substr(4)) + path.substr(2);
  return 1;
}

void CVirtualDiskMng::DelMountVolumel(const std::wstring& drive, const std::wstring& folder) {
  if (drive.empty() || folder.empty()) return;
  // Turns a root such as "Y:/" into the device name "Y:", the form under which the drive was
  // defined.
  std::wstring device = WithoutTrailingSeparators(drive);
  std::wstring target = kRawPrefix + WithoutTrailingSeparators(folder);
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, device.c_str(),
                   target.c_str());
}

// With no target given, the system drops the newest definition of the letter, and an older one, if
// there is any, becomes current again.
void CVirtualDiskMng::DelMountVolumelForce(const std::wstring& drive) {
  if (drive.empty()) return;
  std::wstring device = WithoutTrailingSeparators(drive);
  DefineDosDeviceW(DDD_REMOVE_DEFINITION, device.c_str(), nullptr);
}

// IsMountedPath also matches a drive that shows a folder above this one, so the definition removed
// may belong to a parent folder.
void CVirtualDiskMng::DelMountVolumelByRealPath(const std::wstring& folder) {
  if (folder.empty()) return;
  std::wstring drive;
  if (IsMountedPath(folder, &drive)) DelMountVolumelForce(drive);
}

// ---------------------------------------------------------------------------------------------

namespace DiskUtil {

// Drive numbers run from 0 for A, so "D:/x" gives 3 and then 'D'. The result has no trailing
// separator because it names the volume, not its root folder.
int GetFilePathDrive(const std::wstring& path, std::wstring& device) {
  int number = PathGetDriveNumberW(path.c_str());
  if (number < 0) return 0;
  device = L"\\\\?\\";
  device += static_cast<wchar_t>(L'A' + number);
  device += L':';
  return 1;
}

// A failed bus query counts as not external, so 0 does not prove that the drive is internal.
int IsDriveExternal(const std::wstring& volume) {
  STORAGE_BUS_TYPE bus = BusTypeUnknown;
  if (!winplat::QueryVolumeBusType(volume, &bus)) return 0;
  return bus == BusTypeUsb ? 1 : 0;
}

int IsPathInExternalDrive(const std::wstring& path) {
  std::wstring device;
  if (GetFilePathDrive(path, device)) return IsDriveExternal(device);
  // Local paths have no drive letter: the volume is the file system that holds the path.
  if (!path.empty() && path[0] == L'/') return IsDriveExternal(path);
  return 0;
}

// A length equal to limit is already too long: a limit of 260 admits at most 259. The comparison
// is signed, so a limit of zero or less rejects even an empty path instead of wrapping to a huge
// number.
int IsPathValid2(const std::wstring& path, int limit) {
  std::wstring trimmed = Trim(path);
  if (static_cast<long long>(Utf16Length(trimmed)) >= limit) return 0x38;
  if (trimmed.find_first_of(L"\\*?\"<>|") != std::wstring::npos) return 0xF;
  return 0;
}

int IsPathValid(const std::wstring& path, int limit) { return IsPathValid2(path, limit) ? 0 : 1; }

}  // namespace DiskUtil

// ---------------------------------------------------------------------------------------------

std::wstring CDevNameBlackList::GetBlackDataFilePath() {
  std::wstring dir = DiskUtil::GetExeDir();
  if (dir.empty()) return std::wstring();
  while (!dir.empty() && dir.back() == L'/') dir.pop_back();
  // The data folder is a sibling of the program's folder: "/opt/app/bin/" gives
  // "/opt/app/bin/../Res/Misc/bldn.dat".
  return dir + L"/../Res/Misc/bldn.dat";
}

// Appends to entries and leaves them as they are when the file cannot be opened, which the caller
// sees as an empty list.
void CDevNameBlackList::InitBlackList(std::vector<std::wstring>& entries) {
  std::wstring path = GetBlackDataFilePath();
  if (path.empty()) return;
  std::string narrow;
  DiskUtil::WCharToMByte(path, narrow);
  std::ifstream in(narrow, std::ios::binary);
  if (!in) return;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened in binary mode, so the carriage return of a Windows line end is still
    // there; left in, it would become part of the fragment and spoil the match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::wstring wide;
    // A line of 130 characters becomes fragments of 62, 62 and 6, each matched on its own.
    DiskUtil::MByteToWChar(line, wide);
    // One read takes at most 62 characters: a longer line gives several fragments.  An empty
    // fragment would match every name and is left out.
    for (size_t at = 0; at < wide.size(); at += 62) entries.push_back(Lower(wide.substr(at, 62)));
  }
}

// Lowers value in place and expects entries already lowered, as InitBlackList stores them.
// ValueIsInBlackList passes a copy for this reason.
int CDevNameBlackList::IsInBlackList(std::wstring& value,
                                     const std::vector<std::wstring>& entries) {
  value = Lower(value);
  for (const std::wstring& e : entries)
    if (!e.empty() && value.find(e) != std::wstring::npos) return 1;
  return 0;
}

int CDevNameBlackList::ValueIsInBlackList(const std::wstring& value) {
  std::vector<std::wstring> entries;
  InitBlackList(entries);
  if (entries.empty()) return 0;
  std::wstring copy = value;
  return IsInBlackList(copy, entries);
}

}  // namespace VurUrar
