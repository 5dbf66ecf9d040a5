/*
 * Works out the bus of a volume in three steps: the volume name becomes a folder, the folder's
 * device number becomes a sysfs link, and the components of the resolved link tell the bus.
 * QueryVolumeBusType runs the steps in this order, stops at the first that fails with the last
 * error set, and writes the result only on success. The sysfs root is shared state behind a lock.
 */
#include "platform/win/volume.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/codepage.h"
#include "platform/win/dos_devices.h"
#include "platform/win/error_codes.h"

namespace winplat {
namespace {

std::mutex g_rootLock;
std::string g_sysfsRoot;

// Returns a copy made under the lock, so a query keeps a consistent root while a test changes it.
std::string SysfsRoot() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  return g_sysfsRoot.empty() ? std::string("/sys") : g_sysfsRoot;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The local folder that a volume name stands for; empty when there is none.
std::wstring VolumeFolder(const std::wstring& volume) {
  if (volume.compare(0, 4, L"\\\\?\\") == 0 || volume.compare(0, 4, L"\\\\.\\") == 0) {
    std::wstring drive = volume.substr(4);
    while (!drive.empty() && (drive.back() == L'\\' || drive.back() == L'/')) drive.pop_back();
    // Just a bare drive is accepted: "\\?\K:\" is trimmed to "K:", while "\\?\K:\folder" is longer
    // than two characters and gives no folder.
    if (PathGetDriveNumberW(drive.c_str()) < 0 || drive.size() != 2) return std::wstring();
    std::vector<wchar_t> buf(4096);
    if (!QueryDosDeviceW(drive.c_str(), buf.data(), static_cast<DWORD>(buf.size())))
      return std::wstring();
    std::wstring target = buf.data();
    if (target.compare(0, 4, L"\\??\\") == 0) target.erase(0, 4);
    return target;
  }
  if (!volume.empty() && volume[0] == L'/') return volume;
  return std::wstring();
}

// Tests whole components, so a word inside a longer name does not match by itself. Empty
// components from leading or doubled slashes are skipped.
bool HasComponent(const std::string& path, bool (*test)(const std::string&)) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos && test(path.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return false;
}

// True for the word followed by digits alone: with "usb", "usb3" passes, while "usb" and "usbfoo"
// do not.
bool NumberedAfter(const std::string& part, const char* word) {
  std::string w = word;
  if (part.compare(0, w.size(), w) != 0 || part.size() == w.size()) return false;
  for (size_t i = w.size(); i < part.size(); ++i)
    if (part[i] < '0' || part[i] > '9') return false;
  return true;
}

// The order decides when several components match: a card reader with mmc_host below usb1 counts
// as USB.
STORAGE_BUS_TYPE BusFromDevicePath(const std::string& path) {
  if (HasComponent(path, [](const std::string& p) { return NumberedAfter(p, "usb"); }))
    return BusTypeUsb;
  if (HasComponent(path, [](const std::string& p) { return NumberedAfter(p, "nvme"); }))
    return BusTypeNvme;
  if (HasComponent(path, [](const std::string& p) { return NumberedAfter(p, "ata"); }))
    return BusTypeSata;
  if (HasComponent(path, [](const std::string& p) { return p == "mmc_host"; })) return BusTypeSd;
  if (HasComponent(path, [](const std::string& p) { return p == "virtual"; }))
    return BusTypeVirtual;
  return BusTypeUnknown;
}

}  // namespace

BOOL QueryVolumeBusType(const std::wstring& volume, STORAGE_BUS_TYPE* bus) {
  if (!bus) return Fail(ERROR_INVALID_PARAMETER);
  std::wstring folder = VolumeFolder(volume);
  if (folder.empty()) return Fail(ERROR_INVALID_NAME);
  struct stat st;
  // stat follows links, so the device is that of the folder finally reached.
  if (::stat(WideToUtf8(folder).c_str(), &st) != 0) return Fail(ErrnoToWin32(errno));
  std::string link = SysfsRoot() + "/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev));
  char resolved[PATH_MAX];
  // realpath turns the short link into the full place in the device tree, where the controllers on
  // the way appear as components.
  if (!::realpath(link.c_str(), resolved)) return Fail(ERROR_NOT_SUPPORTED);
  *bus = BusFromDevicePath(resolved);
  return TRUE;
}

void SetSysfsRootForTesting(const std::string& root) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  g_sysfsRoot = root;
}

}  // namespace winplat
