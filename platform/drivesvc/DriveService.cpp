#include "platform/drivesvc/DriveService.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/DiskUtilFile.h"
#include "platform/drivesvc/BodyStore.h"
#include "platform/drivesvc/LocalDriveService.h"
#include "platform/win/special_folders.h"

namespace drivesvc {

namespace {

// Bytes copied from a file pass through a buffer of this size.
constexpr size_t kCopyBuffer = 262144;

// The copy buffer of the calling thread, kept for its later copies.  A buffer allocated for each
// copy arrived as fresh pages that its zeroing faulted in one by one: about 9 % of the CPU of
// uploading mid-size files went there.  Nothing of its earlier bytes is read: a copy writes
// only what the read in front of it filled.
char* copyBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
  return buffer.get();
}

}  // namespace

bool UploadStream::copyFrom(int source, uint64_t offset, uint64_t size, bool* sourceFailed) {
  char* const buffer = copyBuffer();
  return readFrom(
      source, offset, size,
      [buffer](size_t* length) {
        *length = kCopyBuffer;
        return buffer;
      },
      [this, buffer](size_t bytes) { return write(buffer, bytes); }, sourceFailed);
}

namespace {

std::mutex gMutex;
std::shared_ptr<DriveService> gService;

void ReleaseSharedService() {
  std::shared_ptr<DriveService> last;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    last.swap(gService);
  }
  // Destroyed here, outside the lock: the service's thread is joined.
}

// The service's thread uses the crypto library (random bytes, digests), which frees a thread's
// own state when that thread ends, but only until the library's clean-up at exit has run.  A
// service still held by the global then would end its thread after that clean-up and leave the
// thread's random generator behind.  So the shared service is let go of by an exit handler
// registered after the library's own: exit handlers run in reverse order, so the service's
// thread has ended before the library cleans up.
void ReleaseBeforeCryptoCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Initialising the library registers its exit clean-up, unless done already (earlier).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::atexit(ReleaseSharedService);
  });
}

}  // namespace

std::string defaultServiceFolder() {
  const char* folder = std::getenv("TAVLEN_DRIVE_FOLDER");
  if (folder && *folder) return folder;
  // Not made here: the store makes each missing level and says which one it could not make.
  return VurUrar::DiskUtil::GetProductFolder(VurUrar::DiskUtil::kProductDriveFolder, false);
}

std::shared_ptr<DriveService> sharedService(std::string* error) {
  ReleaseBeforeCryptoCleanup();
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gService) {
    LocalServiceOptions options;
    options.folder = defaultServiceFolder();
    if (options.folder.empty()) {
      // Never a drive at the file system's root: without a home there is no folder for it.
      if (error) winplat::SpecialFolder(CSIDL_APPDATA, false, error);
      return nullptr;
    }
    // On a first start the store makes the folder and every folder missing on the way to it
    // (a new account's home has no ~/.local), each the user's alone.
    std::string why;
    std::shared_ptr<LocalDriveService> local = LocalDriveService::open(options, &why);
    if (!local && error) *error = why;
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
  ReleaseBeforeCryptoCleanup();
  std::shared_ptr<DriveService> replaced;
  std::lock_guard<std::mutex> lock(gMutex);
  replaced.swap(gService);
  gService = std::move(service);
}

}  // namespace drivesvc
