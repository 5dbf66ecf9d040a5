/*
 * Gives each test an empty registry by pointing the environment variables for the user, volatile
 * and machine hives into a new folder, which is deleted afterwards.
 */
#pragma once
// A fixture that points the hive files at a fresh temporary folder.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/registry.h"

class RegistryEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-reg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_directories(root_ + "/run");
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    setenv("TAVLEN_MACHINE_REGISTRY", (root_ + "/machine/machine.db").c_str(), 1);
    // Files still open from an earlier test would otherwise keep serving the old folder.
    winplat::RegistryCloseFiles();
  }
  void TearDown() override {
    winplat::RegistryCloseFiles();
    std::error_code ec;
    // A test may have left this file read-only; errors, such as a missing file, are ignored.
    std::filesystem::permissions(root_ + "/machine/machine.db", std::filesystem::perms::owner_all,
                                 ec);
    std::filesystem::remove_all(root_, ec);
  }
  std::string root_;
};
