// The library's class table: every class created by its class id and found by its ProgIDs.
#include "FrontendTestSupport.h"

#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/CommonCtrls/DiskKeyFrameAnima.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "TavlenFrontend/CommonCtrls/DiskTreeCtrl/DiskTreeCtrl.h"
#include "TavlenFrontend/CommonCtrls/TkMessageBox.h"
#include "platform/com/registry.h"

namespace {

using frontendtest::RunOnUiLoop;

class ClassesTest : public frontendtest::ToolkitTest {};

TEST_F(ClassesTest, EveryClassIsCreatedByIdAndFoundByItsProgIds) {
  // The lookups by class id and by ProgID below both depend on this registration.
  Tavkit::RegisterControlClasses();
  const struct {
    const CLSID& (*id)();
    const IID& iid;
    const wchar_t* name;
  } classes[] = {
      {VurUrar::GUI::ClsidDiskTreeCtrl, __uuidof(IDiskTreeCtrl), L"CDiskTreeCtrl"},
      {Tavkit::ClsidTkMessageBox, __uuidof(ITkMessageBox), L"CTkMessageBox"},
      {VurUrar::GUI::ClsidDiskKeyFrameAnima, __uuidof(IDiskKeyFrameAnima), L"CDiskKeyFrameAnima"},
      {VurUrar::GUI::ClsidDiskPathCtrl, __uuidof(IDiskPathCtrl), L"CDiskPathCtrl"},
      {VurUrar::GUI::ClsidDiskPathStatic, __uuidof(IDiskPathStatic), L"CDiskPathStatic"},
  };
  RunOnUiLoop([&] {
    for (const auto& c : classes) {
      SCOPED_TRACE(c.name);
      CZentComPtr<IUnknown> object;
      // ASSERT leaves just the lambda, so a class that cannot be created also ends the checks of
      // those after it; SCOPED_TRACE names the one that failed.
      ASSERT_EQ(CoCreateInstance(c.id(), nullptr, CLSCTX_INPROC_SERVER, c.iid,
                                 reinterpret_cast<void**>(&object)),
                S_OK);
      EXPECT_TRUE(object);
      const std::wstring name = c.name;
      // Two forms per class: for CDiskPathCtrl they are CDiskPathCtrl.CDiskPathCtrl and, with the
      // version, CDiskPathCtrl.CDiskPathCtrl.1. Both must lead to the same class id.
      for (const std::wstring& progId : {name + L"." + name, name + L"." + name + L".1"}) {
        // Zeroed for each name, so an id left by the previous lookup cannot pass for a match.
        CLSID found{};
        EXPECT_EQ(CLSIDFromProgID(progId.c_str(), &found), S_OK) << progId;
        EXPECT_TRUE(found == c.id()) << progId;
      }
    }
  });
}

}  // namespace
