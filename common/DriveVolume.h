#pragma once
// Drives and volumes: folders shown as drives of their own (virtual drives), the bus of a
// path's storage device, path validity, and the device-name block list.
//
// A virtual drive is a device name "Y:" of the user's session whose target is "\??\" followed
// by the folder without trailing separators.  Candidate letters go from Z down to D.  Drive
// roots are written "Y:/".
#include <string>
#include <vector>

#include "common/Singleton.h"
#include "common/shared_export.h"

namespace VurUrar {

class TAVLEN_SHARED_EXPORT CVirtualDiskMng : public Singleton<CVirtualDiskMng> {
 public:
  CVirtualDiskMng();
  ~CVirtualDiskMng();

  // The root of a virtual drive that shows folder, defining one when needed; folder unchanged
  // when it is not an existing directory or no letter is free; empty for an empty folder.
  std::wstring GetMountVolumel(const std::wstring& folder);
  // 1 when a virtual drive's target is path or a folder above it; drive (when not null)
  // receives that drive's root.
  int IsMountedPath(const std::wstring& path, std::wstring* drive);
  // 1 when path lies on a virtual drive; realPath (when not null) receives the same path in
  // the real folder.
  int IsVDiskPath(const std::wstring& path, std::wstring* realPath);
  // Removes the definition of drive whose target is exactly folder.
  void DelMountVolumel(const std::wstring& drive, const std::wstring& folder);
  // Removes the most recent definition of drive.
  void DelMountVolumelForce(const std::wstring& drive);
  // Removes the virtual drive that IsMountedPath finds for folder.
  void DelMountVolumelByRealPath(const std::wstring& folder);

 protected:
  // The letters of all logical drives, ascending / descending.
  std::wstring GetAllDriverLetter();
  std::wstring GetAllDriverLetterR();
};

namespace DiskUtil {

// The volume device path ("\\?\D:") of a path that begins with a drive letter: 1; else 0 and
// device untouched.
TAVLEN_SHARED_EXPORT int GetFilePathDrive(const std::wstring& path, std::wstring& device);
// 1 when the volume's storage device is on the USB bus.  The volume is a device path
// ("\\?\D:") or an absolute local path (the volume that holds it).
TAVLEN_SHARED_EXPORT int IsDriveExternal(const std::wstring& volume);
// 1 when path lies on a USB drive: a drive-letter path through its volume device path, an
// absolute local path through the device that holds it; 0 otherwise.
TAVLEN_SHARED_EXPORT int IsPathInExternalDrive(const std::wstring& path);
// After trimming white space: invalid when at least limit characters long or holding one of
// \ * ? " < > | (the separator / and the colon are allowed).
TAVLEN_SHARED_EXPORT int IsPathValid(const std::wstring& path, int limit);
// 0 when valid, 0x38 when too long (tested first), 0xF for a forbidden character.
TAVLEN_SHARED_EXPORT int IsPathValid2(const std::wstring& path, int limit);

}  // namespace DiskUtil

// Device names matched against the fragments of "bldn.dat" (Res/Misc beside the program's
// folder), one fragment per line.
class TAVLEN_SHARED_EXPORT CDevNameBlackList {
 public:
  // 1 when a fragment of the list occurs in value (without regard to case); 0 when none does
  // or the list is empty or missing.
  int ValueIsInBlackList(const std::wstring& value);

 private:
  std::wstring GetBlackDataFilePath();
  void InitBlackList(std::vector<std::wstring>& entries);
  int IsInBlackList(std::wstring& value, const std::vector<std::wstring>& entries);
};

}  // namespace VurUrar
