// A program that signs in through the shared service and returns from main, as the programs do.
// It prints whether the service was still held when the crypto library cleaned up at exit.
//   shared_exit_child <service folder>
#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <future>
#include <memory>

#include "platform/drivesvc/Credentials.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

std::weak_ptr<drivesvc::DriveService> gWatched;

void AtCryptoCleanup() {
  const char* says = gWatched.expired() ? "ended\n" : "still held\n";
  if (write(1, says, strlen(says)) < 0) _exit(5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  setenv("TAVLEN_DRIVE_FOLDER", argv[1], 1);
  // The crypto library is in use before the service opens (the HTTP library starts first).
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  OPENSSL_atexit(AtCryptoCleanup);
  std::shared_ptr<drivesvc::DriveService> service = drivesvc::sharedService();
  if (!service) return 3;
  gWatched = service;
  // The service's thread draws the ticket's random bytes.
  std::promise<int32_t> granted;
  drivesvc::sharedCredentials()->grantTicket(
      drivesvc::kDefaultUin, [&granted](const drivesvc::Grant& g) { granted.set_value(g.code); });
  return granted.get_future().get() == 0 ? 0 : 4;
}
