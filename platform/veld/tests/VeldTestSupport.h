#pragma once
// What the toolkit's tests share: the sample layouts mounted as "platformxtml:", a fresh
// toolkit state per test, and running steps as tasks of a UI loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldNode.h"
#include "platform/veld/VeldTesting.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentFS.h"

namespace veldtest {

inline std::wstring LayoutFolder() {
  std::string folder = VELD_TEST_LAYOUTS;
  return std::wstring(folder.begin(), folder.end());
}

// A path in the temporary folder that no other test process uses.
inline std::string TempPath(const std::string& name) {
  size_t dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  return ::testing::TempDir() + stem + "." + std::to_string(::getpid()) + extension;
}

class VeldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Util::Veld::Initialize();
    FS::AddFileSystem(FS::kFolderFileSystem, LayoutFolder().c_str(), L"platformxtml:");
    veld::ClearLayoutCache();
    veld::testing::ClearModalScripts();
  }
  void TearDown() override { veld::testing::ClearModalScripts(); }

  static CZentComPtr<IVeldElement> Build(const wchar_t* reference) {
    CZentComPtr<IVeldElement> root;
    EXPECT_EQ(S_OK, Util::Veld::RawCreateVeldElementByXtml(reference, &root, nullptr, nullptr, 0))
        << "layout";
    return root;
  }
  template <class I>
  static CZentComPtr<I> Child(IVeldElement* root, const wchar_t* name) {
    CZentComPtr<I> child;
    root->GetChildByName(name, __uuidof(I), reinterpret_cast<void**>(&child));
    return child;
  }
  static std::wstring Text(IVeldElement* element) {
    BSTR text = nullptr;
    element->GetText(&text);
    std::wstring result = veld::TextOf(text);
    SysFreeString(text);
    return result;
  }
  static RECT Rect(IVeldElement* element) {
    RECT r{};
    element->GetRect(&r);
    return r;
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

struct FunctionTask : VurUrar::CTask {
  explicit FunctionTask(std::function<void()> f) : fn(std::move(f)) {}
  void Run() override { fn(); }
  std::function<void()> fn;
};

}  // namespace veldtest
