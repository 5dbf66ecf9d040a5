/*
 * Gives each test a fresh folder tree and a simulated installer engine, so that exports run
 * without touching the user's own files. SetUp points HOME and the XDG variables into the new
 * folder and closes the registry files; TearDown closes them again before removing the folder. The
 * variables belong to the whole process and are not restored. A test declares an export, runs it
 * through Call, then reads R0, the stack or the log.
 */
#pragma once
// What the installer plug-in's tests share: a private HOME, data and runtime folder per test, an
// engine host, and calls of exports with the script's argument order.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

#include "platform/nsis/nsis_host.h"
#include "platform/win/registry.h"
#include "setup/PluginFrame.h"

#define DECLARE_EXPORT(name) \
  extern "C" void name(HWND, int, NSISCHAR*, nsis_stack_t**, extra_parameters*);

namespace setuptest {

inline std::string MakeTempFolder(const char* tag) {
  std::string templ = ::testing::TempDir() + "setup_" + tag + "_XXXXXX";
  char* made = mkdtemp(&templ[0]);
  return made ? std::string(made) : std::string();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that can't be opened reads as empty text.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeTempFolder("env");
    ASSERT_FALSE(root_.empty());
    mkdir((root_ + "/data").c_str(), 0700);
    mkdir((root_ + "/run").c_str(), 0700);
    mkdir((root_ + "/config").c_str(), 0700);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_DATA_HOME", (root_ + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
    winplat::RegistryCloseFiles();
  }
  void TearDown() override {
    // Closed first, so that no registry file is open in the folder being removed.
    winplat::RegistryCloseFiles();
    std::string command = "rm -rf '" + root_ + "'";
    if (system(command.c_str()) != 0) ADD_FAILURE() << "cleanup";
  }

  // Pushes the arguments so that the first is taken first, then calls.
  void Call(NsisPluginFunction function, std::initializer_list<std::wstring> args) {
    std::vector<std::wstring> list(args);
    // Counts down because the last push is on top: for {"a", "b"} it pushes b, then a.
    for (size_t i = list.size(); i-- > 0;) host_.Push(list[i]);
    host_.Call(function);
  }
  std::wstring R0() { return host_.Var(INST_R0); }
  std::wstring PopResult() {
    std::wstring text;
    host_.Pop(&text);
    return text;
  }
  std::string LogText() { return ReadFile(setup::InstallLogPath()); }

  std::string root_;
  nsis::Host host_;
};

}  // namespace setuptest
