// Placing windows and menus on the screens: centred windows, windows over an owner near an edge,
// shown windows that move or grow, menus opened near each corner, on screens of several sizes.
#include "VeldTestSupport.h"

#include <cstdlib>
#include <ostream>

#include "platform/veld/VeldScreen.h"

namespace {

using veldtest::VeldTest;

struct Screen {
  const char* name;
  std::vector<veld::ScreenArea> areas;
};

// A screen of w x h whose desktop panel takes `panel` pixels at the bottom.
veld::ScreenArea Area(LONG x, LONG y, LONG w, LONG h, LONG panel = 0) {
  return veld::ScreenArea{RECT{x, y, x + w, y + h}, RECT{x, y, x + w, y + h - panel}};
}

const Screen kScreens[] = {
    {"1000x700 with a bottom panel", {Area(0, 0, 1000, 700, 40)}},
    {"1600x1000", {Area(0, 0, 1600, 1000)}},
    {"1920x1080 with a bottom panel", {Area(0, 0, 1920, 1080, 48)}},
    {"1920x1080 beside a second 1000x700 screen",
     {Area(0, 0, 1920, 1080), Area(1920, 0, 1000, 700)}},
};

std::string Show(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right) + "," + std::to_string(r.bottom) + ")";
}

::testing::AssertionResult Inside(const RECT& r, const RECT& area) {
  if (r.left >= area.left && r.top >= area.top && r.right <= area.right && r.bottom <= area.bottom)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << Show(r) << " leaves " << Show(area);
}

class ScreenTest : public VeldTest {
 protected:
  void TearDown() override {
    veld::SetScreenSource(nullptr);
    VeldTest::TearDown();
  }
  static void Use(const Screen& s) {
    std::vector<veld::ScreenArea> areas = s.areas;
    veld::SetScreenSource([areas] { return areas; });
  }
  static CZentComPtr<IVeldStandardWin> Window(IVeldElement* root) {
    CZentComPtr<IVeldStandardWin> window;
    root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    return window;
  }
};

TEST_F(ScreenTest, CentredWindowsAreCentredOnTheAvailableAreaOfTheirScreen) {
  for (const Screen& s : kScreens) {
    SCOPED_TRACE(s.name);
    Use(s);
    const RECT area = s.areas.front().available;
    for (SIZE size : {SIZE{300, 200}, SIZE{700, 520}, SIZE{1200, 1100}}) {
      CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
      root->SetSize(size.cx, size.cy);
      Window(root)->CenterWindow(nullptr);
      const RECT r = Rect(root);
      if (size.cx <= area.right - area.left && size.cy <= area.bottom - area.top) {
        EXPECT_TRUE(Inside(r, area));
        EXPECT_LE(std::abs((r.left - area.left) - (area.right - r.right)), 1) << Show(r);
        EXPECT_LE(std::abs((r.top - area.top) - (area.bottom - r.bottom)), 1) << Show(r);
      } else {
        // Larger than the screen: the title and the first controls show.
        EXPECT_GE(r.left, area.left) << Show(r);
        EXPECT_GE(r.top, area.top) << Show(r);
        EXPECT_TRUE(r.left == area.left || r.right <= area.right) << Show(r);
        EXPECT_TRUE(r.top == area.top || r.bottom <= area.bottom) << Show(r);
      }
      Window(root)->ShowWindow(5);
      EXPECT_EQ(Show(r), Show(Rect(root))) << "showing keeps a centred window's place";
      root->Destroy();
    }
  }
}

TEST_F(ScreenTest, AWindowOverAnOwnerNearAnEdgeStaysOnTheOwnersScreen) {
  const struct {
    RECT owner;  // the owner's window
    SIZE child;
  } kCases[] = {
      {{0, 0, 420, 600}, {700, 520}},       // wider than the owner at the left edge (x -140)
      {{-200, 40, 220, 640}, {480, 520}},   // the owner partly off the left edge (x -230)
      {{880, 300, 1300, 900}, {480, 520}},  // the owner at the right and bottom edges
      {{100, 100, 520, 700}, {300, 200}},   // well inside: centred over the owner
  };
  for (const Screen& s : kScreens) {
    SCOPED_TRACE(s.name);
    Use(s);
    for (const auto& c : kCases) {
      SCOPED_TRACE(Show(c.owner));
      CZentComPtr<IVeldElement> owner = Build(L"platformxtml:Sample.xml|Dialog");
      CZentComPtr<IVeldElement> child = Build(L"platformxtml:Sample.xml|Rows");
      owner->SetRect(&c.owner);
      child->SetSize(c.child.cx, c.child.cy);
      Window(child)->CenterWindow(owner->GetHWND());
      const RECT area = veld::ScreenOf(c.owner).available;
      const RECT r = Rect(child);
      EXPECT_TRUE(Inside(r, area));
      const LONG centred = (c.owner.left + c.owner.right - c.child.cx) / 2;
      if (centred >= area.left && centred + c.child.cx <= area.right) {
        EXPECT_EQ(centred, r.left) << "over the owner where the screen has room";
      }
      owner->Destroy();
      child->Destroy();
    }
  }
}

TEST_F(ScreenTest, AShownWindowLiesInsideItsScreenAndKeepsItsPlaceWhenCentredAgain) {
  for (const Screen& s : kScreens) {
    SCOPED_TRACE(s.name);
    Use(s);
    const RECT area = s.areas.front().available;
    CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
    CZentComPtr<IVeldStandardWin> window = Window(root);
    // Placed off the screen by its program, then shown.
    RECT off{area.right - 100, -30, area.right + 200, 170};
    root->SetRect(&off);
    window->ShowWindow(5);
    EXPECT_TRUE(Inside(Rect(root), veld::ScreenOf(Rect(root)).available)) << "on one screen";
    // Moved by its program while shown, or grown at a later state.
    root->SetPos(-140, area.bottom - 50);
    EXPECT_TRUE(Inside(Rect(root), area));
    root->SetSize(300, area.bottom - area.top - 20);
    EXPECT_TRUE(Inside(Rect(root), area));
    // The user moved it: centring it again at a later state keeps it there.
    root->SetSize(300, 200);
    veld::NodeOf(root)->UserMoved(area.left + 20, area.top + 30);
    window->CenterWindow(nullptr);
    EXPECT_EQ(area.left + 20, Rect(root).left);
    EXPECT_EQ(area.top + 30, Rect(root).top);
    // Hidden and shown again, it is centred anew.
    window->ShowWindow(0);
    window->CenterWindow(nullptr);
    EXPECT_EQ((area.left + area.right - 300) / 2, Rect(root).left);
    root->Destroy();
  }
}

TEST_F(ScreenTest, MenusOpenFromTheirPointInsideTheScreenNearEveryCorner) {
  for (const Screen& s : kScreens) {
    SCOPED_TRACE(s.name);
    Use(s);
    const RECT area = s.areas.front().available;
    const RECT screen = s.areas.front().geometry;
    const struct {
      const char* corner;
      POINT at;
      bool left, up;  // which way the menu opens from its point
    } kPoints[] = {
        {"a tray at the bottom right", {screen.right - 12, screen.bottom - 10}, true, true},
        {"a tray at the top right", {screen.right - 12, screen.top - 5}, true, false},
        {"the top left", {screen.left + 5, screen.top + 5}, false, false},
        {"the bottom left", {screen.left + 5, area.bottom - 3}, false, true},
    };
    for (const auto& p : kPoints) {
      SCOPED_TRACE(p.corner);
      CZentComPtr<IVeldMenu> menu;
      ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidMenu(), &menu));
      for (UINT id = 1; id <= 8; ++id)
        menu->AppendItem(L"", L"A menu item of some length", id, nullptr);
      menu->Popup(p.at.x, p.at.y);
      const RECT r = veld::NodeOf(menu)->rect();
      EXPECT_TRUE(Inside(r, area));
      EXPECT_GT(r.right - r.left, 120);
      EXPECT_GT(r.bottom - r.top, 8 * 20);
      if (p.left) {
        EXPECT_LE(r.right, p.at.x) << Show(r);
      } else {
        EXPECT_GE(r.left, p.at.x) << Show(r);
      }
      if (p.up) {
        EXPECT_LE(r.bottom, p.at.y) << Show(r);
      }
      menu->CloseMenu();
    }
  }
}

TEST_F(ScreenTest, APointOrRectangleBelongsToTheScreenItLiesOnOrTheNearestOne) {
  Use(kScreens[3]);
  EXPECT_EQ(1920, veld::ScreenAt(POINT{2000, 100}).geometry.left);
  EXPECT_EQ(1920, veld::ScreenAt(POINT{3500, 900}).geometry.left) << "nearest";
  EXPECT_EQ(0, veld::ScreenAt(POINT{-50, 500}).geometry.left) << "nearest";
  EXPECT_EQ(1920, veld::ScreenOf(RECT{1800, 0, 2300, 300}).geometry.left) << "overlaps most";
  EXPECT_EQ(0, veld::ScreenOf(RECT{1500, 0, 2000, 300}).geometry.left) << "overlaps most";
  // A source that knows no screen, or only empty ones, leaves the default screen.
  veld::SetScreenSource([] { return std::vector<veld::ScreenArea>{Area(0, 0, 0, 0)}; });
  ASSERT_EQ(1u, veld::Screens().size());
  EXPECT_EQ(veld::kDefaultScreenWidth, veld::Screens().front().available.right);
}

}  // namespace
