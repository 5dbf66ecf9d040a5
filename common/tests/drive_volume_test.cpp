// Virtual drives over folders, drive-letter paths, the USB test, path validity and the
// device-name block list.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/DiskUtilPath.h"
#include "common/DriveVolume.h"
#include "platform/win/codepage.h"
#include "platform/win/dos_devices.h"
#include "platform/win/volume.h"

namespace fs = std::filesystem;
using VurUrar::CVirtualDiskMng;
namespace DiskUtil = VurUrar::DiskUtil;

namespace {

// Maps temporary folders to drive letters and checks the lookups both ways, from drive path to
// folder and from folder to drive. CVirtualDiskMng and the direct DefineDosDeviceW calls act on
// the same drive definitions, so a test can occupy letters that the manager must then respect.
// Each Drives test starts in a new directory and counts on no letter being taken. The USB test
// swaps in a made-up sysfs tree, while the path and block-list tests need no drives at all.
class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-drive-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/run");
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    fs::create_directories(root_ + "/box/sub");
    fs::create_directories(root_ + "/other");
    std::ofstream(root_ + "/file.txt") << "x";
    box_ = W(root_ + "/box");
  }
  void TearDown() override {
    // The sysfs root outlives the fixture, so a later test would otherwise go on looking in the
    // deleted tree.
    winplat::SetSysfsRootForTesting("");
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  static std::wstring W(const std::string& s) { return winplat::Utf8ToWide(s); }
  static void Define(const wchar_t* drive, const std::wstring& target) {
    ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, drive, target.c_str()));
  }

  std::string root_;
  std::wstring box_;
  CVirtualDiskMng mng_;
};

TEST_F(Drives, MapsAFolderOnceAndFindsItAgain) {
  EXPECT_EQ(mng_.GetMountVolumel(L""), L"");
  EXPECT_EQ(mng_.GetMountVolumel(box_), L"Z:/");
  // A trailing slash does not make it another folder, so the existing Z: is returned and Y: stays
  // free for the next one.
  EXPECT_EQ(mng_.GetMountVolumel(box_ + L"/"), L"Z:/");
  EXPECT_EQ(mng_.GetMountVolumel(W(root_ + "/other")), L"Y:/");
  std::wstring file = W(root_ + "/file.txt"), missing = W(root_ + "/missing");
  // Neither a file nor a missing path gets a drive; the input comes back unchanged, so the caller
  // has a usable path either way.
  EXPECT_EQ(mng_.GetMountVolumel(file), file);
  EXPECT_EQ(mng_.GetMountVolumel(missing), missing);

  std::wstring real;
  // The drive part is replaced by the mapped folder and the rest is kept: Z:/sub/a.txt becomes the
  // box folder plus /sub/a.txt.
  EXPECT_EQ(mng_.IsVDiskPath(L"Z:/sub/a.txt", &real), 1);
  EXPECT_EQ(real, box_ + L"/sub/a.txt");
  EXPECT_EQ(mng_.IsVDiskPath(L"z:/sub", &real), 1);
  EXPECT_EQ(real, box_ + L"/sub");
  EXPECT_EQ(mng_.IsVDiskPath(L"X:/sub", &real), 0);
  // The path lies inside a mapped folder but names no drive, so it does not count as a virtual
  // disk path.
  EXPECT_EQ(mng_.IsVDiskPath(W(root_ + "/box/sub"), &real), 0);
  EXPECT_EQ(mng_.IsVDiskPath(L"", &real), 0);
}

TEST_F(Drives, FirstMappingTakesTheHighestFreeLetter) {
  Define(L"D:", L"\\Device\\HarddiskVolume2");
  Define(L"Z:", L"\\Device\\HarddiskVolume3");
  // The search runs downwards, so with Z: and D: taken the next choice is Y:, not a letter near
  // D:.
  EXPECT_EQ(mng_.GetMountVolumel(box_), L"Y:/");
  // A drive that is a volume, not a folder, is no virtual drive.
  std::wstring real = L"unchanged";
  EXPECT_EQ(mng_.IsVDiskPath(L"Z:/a", &real), 0);
  EXPECT_EQ(real, L"unchanged");
}

TEST_F(Drives, NoFreeLetterLeavesTheFolder) {
  // A:, B: and C: are left undefined, yet the mapping below still fails, so the search does not go
  // below D:.
  for (wchar_t c = L'D'; c <= L'Z'; ++c) {
    std::wstring d(1, c);
    d += L':';
    Define(d.c_str(), L"\\Device\\Volume");
  }
  EXPECT_EQ(mng_.GetMountVolumel(box_), box_);
}

TEST_F(Drives, MountedPathNeedsASeparatorAfterTheFolder) {
  ASSERT_EQ(mng_.GetMountVolumel(box_), L"Z:/");
  // "boxes" begins with "box", so a bare prefix comparison would wrongly place it on Z:.
  fs::create_directories(root_ + "/boxes");
  struct Case {
    std::wstring path;
    int found;
  } cases[] = {
      {box_, 1},
      {box_ + L"/", 1},
      {box_ + L"/sub/deeper", 1},
      {W(root_ + "/BOX/sub"), 1},  // paths compare without regard to case
      {W(root_ + "/boxes"), 0},
      {W(root_ + "/box2/x"), 0},
      {W(root_), 0},
      {L"", 0},
  };
  for (const Case& c : cases) {
    // Preset to show that the output is written only on a match.
    std::wstring drive = L"none";
    EXPECT_EQ(mng_.IsMountedPath(c.path, &drive), c.found) << winplat::WideToUtf8(c.path);
    EXPECT_EQ(drive, c.found ? L"Z:/" : L"none");
  }
  // The sibling folder gets a drive of its own rather than the box's.
  EXPECT_EQ(mng_.GetMountVolumel(W(root_ + "/boxes")), L"Y:/");
}

TEST_F(Drives, MountedPathFoldsLettersBeyondAscii) {
  // The two bytes are one UTF-8 letter. Folding only A to Z would treat the two spellings as
  // different folders and give the second one Y:.
  const std::wstring apples = W(root_ + "/\xc3\x84pfel");  // "Äpfel"
  fs::create_directories(root_ + "/\xc3\x84pfel");
  ASSERT_EQ(mng_.GetMountVolumel(apples), L"Z:/");
  std::wstring drive;
  EXPECT_EQ(mng_.IsMountedPath(W(root_ + "/\xc3\xa4pfel/sub"), &drive), 1);  // "äpfel"
  EXPECT_EQ(drive, L"Z:/");
  // On a case-sensitive file system this spelling does not exist, so getting Z: shows that
  // existing mappings are searched before the folder itself is tested.
  EXPECT_EQ(mng_.GetMountVolumel(W(root_ + "/\xc3\xa4PFEL")), L"Z:/");
}

TEST_F(Drives, RemovalTakesExactlyWhatItNames) {
  ASSERT_EQ(mng_.GetMountVolumel(box_), L"Z:/");
  // Drive and folder must both match. Z: stands for the box here, so naming the other folder
  // removes nothing.
  mng_.DelMountVolumel(L"Z:/", W(root_ + "/other"));
  EXPECT_EQ(mng_.IsMountedPath(box_, nullptr), 1);
  mng_.DelMountVolumel(L"Z:/", box_ + L"/");
  EXPECT_EQ(mng_.IsMountedPath(box_, nullptr), 0);

  // A later definition of the same drive hides the earlier one until it is removed.
  Define(L"Z:", L"\\??\\" + W(root_ + "/other"));
  Define(L"Z:", L"\\??\\" + box_);
  EXPECT_EQ(mng_.IsMountedPath(box_, nullptr), 1);
  // Takes only the drive and removes just its latest definition, so the other folder shows through
  // again on Z:.
  mng_.DelMountVolumelForce(L"Z:/");
  EXPECT_EQ(mng_.IsMountedPath(box_, nullptr), 0);
  EXPECT_EQ(mng_.IsMountedPath(W(root_ + "/other"), nullptr), 1);
  // A path below the mapped folder is enough to find and remove its drive.
  mng_.DelMountVolumelByRealPath(W(root_ + "/other/sub"));
  EXPECT_EQ(mng_.IsMountedPath(W(root_ + "/other"), nullptr), 0);
  mng_.DelMountVolumelForce(L"");
  mng_.DelMountVolumelByRealPath(L"");
}

TEST_F(Drives, VolumeDevicePathOfADriveLetter) {
  std::wstring device = L"untouched";
  EXPECT_EQ(DiskUtil::GetFilePathDrive(L"d:/box/a.txt", device), 1);
  // The letter is made upper case, and the result ends at the colon, with no slash after it.
  EXPECT_EQ(device, L"\\\\?\\D:");
  device = L"untouched";
  EXPECT_EQ(DiskUtil::GetFilePathDrive(L"/home/ann/box", device), 0);
  EXPECT_EQ(DiskUtil::GetFilePathDrive(L"//server/share/x", device), 0);
  EXPECT_EQ(DiskUtil::GetFilePathDrive(L"", device), 0);
  EXPECT_EQ(device, L"untouched");
}

// The folder's device seen as a block device under a USB controller, or under a SATA port.
TEST_F(Drives, ExternalDriveIsTheOneOnTheUsbBus) {
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/box").c_str(), &st), 0);
  std::string sys = root_ + "/sys";
  // Linux names the entries of /sys/dev/block by device number, so a folder on device 8:17 is
  // looked up as the link "8:17".
  std::string number = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  fs::create_directories(sys + "/dev/block");
  // The answer depends on where the link leads: this path passes through a usb2 node, the SATA one
  // through ata1.
  std::string usb = sys + "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/block/sdb/sdb1";
  std::string sata = sys + "/devices/pci0000:00/0000:00:17.0/ata1/host0/block/sda/sda2";
  fs::create_directories(usb);
  fs::create_directories(sata);
  winplat::SetSysfsRootForTesting(sys);

  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(box_), 0);  // no block device entry
  fs::create_symlink(usb, sys + "/dev/block/" + number);
  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(box_ + L"/sub"), 1);
  EXPECT_EQ(DiskUtil::IsDriveExternal(box_), 1);
  ASSERT_EQ(mng_.GetMountVolumel(box_), L"Z:/");
  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(L"Z:/sub"), 1);
  EXPECT_EQ(DiskUtil::IsDriveExternal(L"\\\\?\\Z:"), 1);
  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(L"Q:/sub"), 0);  // no such drive
  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(L"relative/path"), 0);

  // create_symlink fails on an existing name, so the old link goes first. The same folder then
  // gives the opposite answer, which shows that the link is followed anew.
  fs::remove(sys + "/dev/block/" + number);
  fs::create_symlink(sata, sys + "/dev/block/" + number);
  EXPECT_EQ(DiskUtil::IsPathInExternalDrive(box_), 0);
}

TEST(PathValidity, TrimsThenTestsLengthThenCharacters) {
  // Exactly 260 characters, a slash and 259 letters. The limit is exclusive, so this is too long
  // for 260 while 259 characters pass; four blanks around those 259 do not count, because trimming
  // comes first.
  std::wstring long260 = L"/" + std::wstring(259, L'a');
  struct Case {
    std::wstring path;
    int limit;
    int valid2;
  } cases[] = {
      {L"  /home/a \t", 260, 0},
      {L"c:/a", 260, 0},
      {L"/home/a?b", 260, 0xF},
      {L"/home/a*b", 260, 0xF},
      {L"/home/a\"b", 260, 0xF},
      {L"/home/a<b", 260, 0xF},
      {L"/home/a>b", 260, 0xF},
      {L"/home/a|b", 260, 0xF},
      {L"/home/a\\b", 260, 0xF},  // the Windows separator is a character of a name here
      {long260, 260, 0x38},
      {long260.substr(1), 260, 0},
      {L"  " + long260.substr(1) + L"  ", 260, 0},
      {long260 + L"|", 260, 0x38},  // the length is tested first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(winplat::WideToUtf8(c.path));
    EXPECT_EQ(DiskUtil::IsPathValid2(c.path, c.limit), c.valid2);
    // The two functions report in opposite senses: IsPathValid gives 1 exactly where IsPathValid2
    // gives 0.
    EXPECT_EQ(DiskUtil::IsPathValid(c.path, c.limit), c.valid2 == 0 ? 1 : 0);
  }
}

// The list file sits in Res/Misc beside the program's folder.
class BlackList : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string exe = winplat::WideToUtf8(VurUrar::DiskUtil::GetExeDir());
    ASSERT_FALSE(exe.empty());
    dir_ = exe + "/../Res/Misc";
    file_ = dir_ + "/bldn.dat";
    // This file lies beside the real test program and not in a temporary folder, so one left by an
    // earlier run has to go first.
    fs::remove(file_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(file_, ec);
  }
  void Write(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(file_, std::ios::binary) << text;
  }
  std::string dir_, file_;
  // One object serves the whole test while the file appears and changes, so its answers must not
  // stick to what the first lookup found.
  VurUrar::CDevNameBlackList list_;
};

TEST_F(BlackList, MatchesFragmentsWithoutRegardToCase) {
  EXPECT_EQ(list_.ValueIsInBlackList(L"Virtual Disk"), 0);  // no file
  Write("");
  EXPECT_EQ(list_.ValueIsInBlackList(L"Virtual Disk"), 0);  // empty list
  // TAIL starts after the 62nd character. "tail piece" can match only if the rest of a long line
  // becomes an entry of its own, since the whole line does not occur in it.
  std::string longLine(62, 'a');
  longLine += "TAIL";
  // Mixes both kinds of line break. A carriage return left on "VirtualBox" would spoil the match,
  // and an empty line kept as an entry would be found in every value.
  Write("VirtualBox\r\nUSB Stick\n\n" + longLine + "\nlast");
  EXPECT_EQ(list_.ValueIsInBlackList(L"My VIRTUALBOX harddisk"), 1);
  EXPECT_EQ(list_.ValueIsInBlackList(L"usb stick 3.0"), 1);
  EXPECT_EQ(list_.ValueIsInBlackList(L"Lastly"), 1);       // a last line without its line break
  EXPECT_EQ(list_.ValueIsInBlackList(L"tail piece"), 1);   // a line longer than 62 characters
  EXPECT_EQ(list_.ValueIsInBlackList(L"Samsung SSD"), 0);  // an empty line matches nothing
}

}  // namespace
