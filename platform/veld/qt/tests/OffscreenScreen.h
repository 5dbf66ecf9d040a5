#pragma once
// Tests that draw offscreen at a given screen size: the offscreen platform reads its screens from
// a configuration file named in QT_QPA_PLATFORM.  Call before the process's first QApplication.
//
//   veldqttest::UseOffscreenScreen(1000, 700, ::testing::TempDir());
#include <cstdlib>
#include <fstream>
#include <string>

namespace veldqttest {

inline void UseOffscreenScreen(int width, int height, const std::string& folder) {
  const std::string path =
      folder + "/offscreen-" + std::to_string(width) + "x" + std::to_string(height) + ".json";
  std::ofstream(path) << "{\"synchronousWindowSystemEvents\": false, \"windowFrameMargins\": true,"
                         " \"screens\": [{\"name\": \"Offscreen\", \"x\": 0, \"y\": 0, \"width\": "
                      << width << ", \"height\": " << height
                      << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + path).c_str(), 1);
}

}  // namespace veldqttest
