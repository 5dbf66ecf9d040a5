// A second process on a service folder, for the two-process test.
//   sdk_peer_child <service folder> <tmp folder> make    creates "FromChild" with "child.txt" in
//                                                        the main folder; prints the folder key
//   sdk_peer_child <service folder> <tmp folder> watch   sets its change cursor, prints "ready",
//                                                        waits for a line, prints the changed keys
#include <iostream>

#define SDKTEST_NO_GTEST
#include "sdk_fixture.h"

using namespace sdktest;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string folder = argv[1], tmp = argv[2], mode = argv[3];
  auto service = drivesvc::LocalDriveService::open({folder});
  if (!service) return 3;
  int rc = 0;
  {
    Client c(service, tmp);
    std::string main = c.mainKey(*service);
    if (mode == "make") {
      auto dir = c.mkdir(main, "FromChild");
      if (!dir) return 4;
      writeFile(tmp + "/child.txt", "written by the child");
      if (c.upload(dir->dir_key(), "child.txt", tmp + "/child.txt") != 0) return 5;
      std::cout << Client::OrbiToolkitHex(dir->dir_key()) << std::endl;
    } else if (mode == "watch") {
      Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> first;
      c.meta.fetchCloudDirChange(first.callback());
      if (std::get<2>(first.get()) != 0) return 6;
      std::cout << "ready" << std::endl;
      std::string line;
      std::getline(std::cin, line);
      Await<OrbiTavlenSDK::KeySet, bool, int, OrbiTavlenSDK::KeySet> changes;
      c.meta.fetchCloudDirChange(changes.callback());
      auto r = changes.get();
      if (std::get<2>(r) != 0 || !std::get<0>(r)) return 7;
      for (const std::string& key : *std::get<0>(r))
        std::cout << Client::OrbiToolkitHex(key) << "\n";
      std::cout << "end" << std::endl;
    } else {
      rc = 2;
    }
  }
  return rc;
}
