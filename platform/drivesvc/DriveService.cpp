#include "platform/drivesvc/DriveService.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/drivesvc/LocalDriveService.h"
#include "platform/win/special_folders.h"

namespace drivesvc {
namespace {

std::mutex gMutex;
std::shared_ptr<DriveService> gService;

}  // namespace

std::string defaultServiceFolder() {
  const char* folder = std::getenv("TAVLEN_DRIVE_FOLDER");
  if (folder && *folder) return folder;
  return winplat::SpecialFolder(CSIDL_APPDATA, true) + "/Zenvoro/TavlenDrive";
}

std::shared_ptr<DriveService> sharedService() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gService) {
    LocalServiceOptions options;
    options.folder = defaultServiceFolder();
    std::string parent = options.folder.substr(0, options.folder.rfind('/'));
    // The product folder may not exist yet on a first start.
    std::string zenvoro = parent.substr(0, parent.rfind('/'));
    ::mkdir(zenvoro.c_str(), 0700);
    ::mkdir(parent.c_str(), 0700);
    std::shared_ptr<LocalDriveService> local = LocalDriveService::open(options);
    // A test seam for programs started by tests: every folder listing page answered this many
    // milliseconds late (bounded to 10 s), so that changes can land while a client lists.
    const char* delay = std::getenv("TAVLEN_TEST_LISTING_DELAY_MS");
    if (local && delay && *delay) {
      const long ms = std::strtol(delay, nullptr, 10);
      if (ms > 0 && ms <= 10000) {
        ScriptedAnswer slow;
        slow.delay = std::chrono::milliseconds(ms);
        slow.times = -1;
        local->script(kCmdDirFileList, slow);
      }
    }
    gService = local;
  }
  return gService;
}

void setSharedService(std::shared_ptr<DriveService> service) {
  std::lock_guard<std::mutex> lock(gMutex);
  gService = std::move(service);
}

}  // namespace drivesvc
