// A private home, data, runtime and machine-registry folder for configuration tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/registry.h"

namespace configtest {

// Creates the folders and points the environment at them; the registry reopens its files.
inline std::string UsePrivateRoot(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "_XXXXXX";
  if (mkdtemp(&tmpl[0]) == nullptr) return std::string();
  std::filesystem::create_directories(tmpl + "/data/Zenvoro/TavlenDesk");
  std::filesystem::create_directories(tmpl + "/run");
  setenv("HOME", tmpl.c_str(), 1);
  setenv("XDG_DATA_HOME", (tmpl + "/data").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (tmpl + "/run").c_str(), 1);
  setenv("TAVLEN_MACHINE_REGISTRY", (tmpl + "/machine.db").c_str(), 1);
  winplat::RegistryCloseFiles();
  return tmpl;
}

inline void RemovePrivateRoot(const std::string& root) {
  winplat::RegistryCloseFiles();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace configtest
