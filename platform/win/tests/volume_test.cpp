// The bus of a volume's block device through a scripted /sys.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>

#include "platform/win/codepage.h"
#include "platform/win/dos_devices.h"
#include "platform/win/volume.h"

namespace fs = std::filesystem;

// Scripts a small /sys tree in a temporary folder and checks which bus QueryVolumeBusType reads
// from it. A link named after the temporary folder's own device number is pointed at one sample
// device path after another. The same folder is then reached through a drive letter, followed by
// names that must fail. The scripted root has to be set before the first query and is cleared at
// the end.
TEST(VolumeBus, PlaceInTheDeviceTreeTellsTheBus) {
  char tmpl[] = "/tmp/tavlen-volume-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  struct stat st;
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  // The entry is named major:minor, so device 8, 1 would be looked up as block/8:1.
  std::string link = root + "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                     std::to_string(minor(st.st_dev));
  fs::create_directories(root + "/sys/dev/block");
  winplat::SetSysfsRootForTesting(root + "/sys");

  struct Case {
    const char* device;
    STORAGE_BUS_TYPE bus;
  } cases[] = {
      {"pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc/sdc1",
       BusTypeUsb},
      {"pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1/nvme0n1p2", BusTypeNvme},
      {"pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/block/sda/sda1", BusTypeSata},
      {"virtual/block/dm-0", BusTypeVirtual},
      {"platform/usbfoo/block/x", BusTypeUnknown},  // "usb" must be a numbered controller
  };
  std::wstring folder = winplat::Utf8ToWide(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    std::string target = root + "/sys/devices/" + c.device;
    // The target must exist, because realpath fails on a dangling link.
    fs::create_directories(target);
    // create_symlink fails on an existing name; on the first pass there is nothing to remove,
    // which is no error.
    fs::remove(link);
    fs::create_symlink(target, link);
    // No case expects this start value, so a query that wrote nothing would be noticed.
    STORAGE_BUS_TYPE bus = BusTypeScsi;
    ASSERT_TRUE(winplat::QueryVolumeBusType(folder, &bus));
    EXPECT_EQ(bus, c.bus);
  }
  // Through a drive of the device table.
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"K:", (L"\\??\\" + folder).c_str()));
  STORAGE_BUS_TYPE bus = BusTypeScsi;
  EXPECT_TRUE(winplat::QueryVolumeBusType(L"\\\\?\\K:", &bus));
  EXPECT_FALSE(winplat::QueryVolumeBusType(L"\\\\?\\J:", &bus));
  EXPECT_FALSE(winplat::QueryVolumeBusType(L"relative", &bus));
  // The folder still exists, but its device number now has no entry in the scripted tree.
  fs::remove(link);
  EXPECT_FALSE(winplat::QueryVolumeBusType(folder, &bus));

  winplat::SetSysfsRootForTesting("");
  std::error_code ec;
  fs::remove_all(root, ec);
}
