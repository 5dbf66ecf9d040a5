#pragma once
// What the UI library's toolkit tests share: the toolkit started with the library's layouts
// mounted, modal scripts cleared per test, and steps run as a task of a UI loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "TavlenFrontend/SourcePaths.h"
#include "base/MessageLoop.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldTesting.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentFS.h"

namespace frontendtest {

// HOME and the XDG folders of the test process point at one temporary folder, removed at exit:
// the settings service and the log keep the folder of their first use.
inline void UseTemporaryHome() {
  static std::string* home = [] {
    char folder[] = "/tmp/frontend_home_XXXXXX";
    std::string* path = new std::string(mkdtemp(folder) ? folder : "/tmp");
    setenv("HOME", path->c_str(), 1);
    setenv("XDG_DATA_HOME", (*path + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*path + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", path->c_str(), 1);
    std::atexit([] { std::system(("rm -rf " + *home).c_str()); });
    return path;
  }();
  (void)home;
}

class ToolkitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseTemporaryHome();
    Util::Veld::Initialize();
    const std::string folder = TAVLEN_FRONTEND_LAYOUTS;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                      L"platformxtml:");
    veld::ClearLayoutCache();
    veld::testing::ClearModalScripts();
  }
  void TearDown() override { veld::testing::ClearModalScripts(); }

  static std::wstring Text(IVeldElement* element) {
    BSTR text = nullptr;
    element->GetText(&text);
    std::wstring result = veld::TextOf(text);
    SysFreeString(text);
    return result;
  }
  static std::wstring Style(IVeldElement* element) {
    BSTR text = nullptr;
    element->GetStyle(&text);
    std::wstring result = veld::TextOf(text);
    SysFreeString(text);
    return result;
  }
  template <class I>
  static CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
    CZentComPtr<I> child;
    root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
    return child;
  }
};

// Runs fn as a task of a UI loop on this thread, then ends the loop.
inline void RunOnUiLoop(std::function<void()> fn) {
  struct Step : VurUrar::CTask {
    explicit Step(std::function<void()> f) : fn(std::move(f)) {}
    void Run() override {
      fn();
      VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    }
    std::function<void()> fn;
  };
  VurUrar::CMessageLoopUI loop;
  loop.PostTask(new Step(std::move(fn)), 0);
  loop.Run();
}

}  // namespace frontendtest
