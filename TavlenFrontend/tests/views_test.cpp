// The view registry, the view base and factories, and the notice dialog: made by id, found
// without regard to case, forgotten a turn after closing, children closing with their parent,
// centring, and the notice dialog's bag in and answers out.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "FrontendTestSupport.h"
#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/helpers/TkUrl.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/src/ViewNotify.h"
#include "platform/zentcommon/ZentData.h"

using VurUrar::GUI::CDiskView;
using VurUrar::GUI::CDiskViewFactory;
using VurUrar::GUI::CDiskViewMgr;
using VurUrar::GUI::CNotifyView;
using VurUrar::GUI::CVeldView;
using VurUrar::GUI::CVeldViewFactory;
using VurUrar::GUI::DiskViewPtr;

namespace {

// What the test views did, in order.
std::vector<std::wstring>& Events() {
  // The list is built on the first call and lives until the process ends, so views can still
  // record their deletion late in a test. Every test in the program shares it, which is why
  // ViewsTest::SetUp empties it.
  static std::vector<std::wstring> events;
  return events;
}

// A view with a plain window as its root.
class CTestView : public CVeldView {
 public:
  explicit CTestView(const CZentStringW& id) : CVeldView(id) {
    Events().push_back(L"new " + id.Std());
  }
  ~CTestView() override {
    // The base class part still exists while this body runs, so m_id can be read here.
    Events().push_back(L"delete " + m_id.Std());
  }
  void Show(int command) override {
    // Only the call is recorded. The window stays as it was, so a test that needs a visible window
    // has to call ShowWindow on the root itself.
    Events().push_back(L"show " + std::to_wstring(command) + L" " + m_id.Std());
  }
  void CreateInternal(void*) override {
    // This is the step that gives the view its window. A view made directly with new never passes
    // through here and has a null root.
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &m_root);
  }
  void GetRootElement(IVeldElement** root) override {
    // Without a root the caller's pointer is left untouched, so it has to start out null, as a
    // fresh CZentComPtr does.
    if (m_root) m_root.CopyTo(root);
  }
  void OnClose() override { Events().push_back(L"close " + m_id.Std()); }
  // The pointer is lent without an added reference. A caller that needs the element after the view
  // has gone must hold its own, as the Check task below does.
  IVeldElement* Root() { return m_root; }

 private:
  CZentComPtr<IVeldElement> m_root;
};

class ViewsTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    // The theme folder is mounted under the prefix that the icon paths use. Each byte of the path
    // becomes one wide character, so the path has to be ASCII.
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    // Clearing here keeps events of an earlier test out of the exact comparisons below.
    Events().clear();
  }
  void TearDown() override {
    // The mount is taken away before the toolkit is torn down, in the reverse of the order in
    // SetUp, so the next test can mount the prefix again.
    FS::RemoveFileSystem(L"platformtheme:");
    ToolkitTest::TearDown();
  }
};

// The registry's own factory with the test class added (the registry makes the real one).
class RegistryTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    // The registry must come first, because its constructor registers a factory of its own. Made
    // the other way round, that factory would displace the one that knows TestView.
    m_mgr.reset(new CDiskViewMgr);
    auto* delegate = new CVeldViewFactory;
    // The name given here is matched against the class part of an id, the text after the last @.
    // The registered function builds a CTestView, which is what makes the static_casts in these
    // tests valid.
    delegate->AddCreator(L"TestView", &CVeldViewFactory::CreateOf<CTestView>);
    // The factory takes ownership of the delegate and deletes it, so the raw pointer must not be
    // freed or used after the factory is gone.
    m_factory.reset(new CDiskViewFactory(delegate));  // replaces the registry's registration
  }
  void TearDown() override {
    // The registry goes first and lets go of its views while the factory and the toolkit still
    // exist.
    m_mgr.reset();
    m_factory.reset();
    ViewsTest::TearDown();
  }
  std::unique_ptr<CDiskViewMgr> m_mgr;
  std::unique_ptr<CDiskViewFactory> m_factory;
};

TEST_F(ViewsTest, SingletonsExistOnlyWhileTheRegistryDoes) {
  EXPECT_EQ(nullptr, CDiskViewMgr::GetSingletonPtr());
  EXPECT_EQ(nullptr, CDiskViewFactory::GetSingletonPtr());
  {
    // One object on the stack brings up both singletons, and leaving the scope clears both again.
    CDiskViewMgr mgr;
    EXPECT_EQ(&mgr, CDiskViewMgr::GetSingletonPtr());
    EXPECT_NE(nullptr, CDiskViewFactory::GetSingletonPtr());
  }
  EXPECT_EQ(nullptr, CDiskViewMgr::GetSingletonPtr());
  EXPECT_EQ(nullptr, CDiskViewFactory::GetSingletonPtr());
}

TEST_F(ViewsTest, AFactoryFreesItsDelegateOnceAndAFactoryWithoutOneMakesNothing) {
  // The delegate counts its own destruction through a pointer to a local of the test, since the
  // object itself can't be asked afterwards. A count of 0 would mean a leak and 2 a double delete.
  struct Counting : CDiskViewFactory::Delegate {
    explicit Counting(int* gone) : gone(gone) {}
    ~Counting() override { ++*gone; }
    DiskViewPtr CreateView(const CZentStringW&, CDiskView*, void*) override { return {}; }
    int* gone;
  };
  int gone = 0;
  {
    CDiskViewFactory factory(new Counting(&gone));
    EXPECT_EQ(&factory, CDiskViewFactory::GetSingletonPtr());
  }
  EXPECT_EQ(1, gone);
  EXPECT_EQ(nullptr, CDiskViewFactory::GetSingletonPtr());
  CDiskViewFactory empty(nullptr);
  // The id names a class that the registry's own factory can make, so the empty result comes from
  // the missing delegate and not from an unknown class.
  EXPECT_FALSE(empty.CreateView(L"VurUrarMain@notifyView", nullptr, nullptr));
}

TEST_F(ViewsTest, TheClassPartIsTheTextAfterTheLastAt) {
  // With two separators the last one counts: a@b@notifyView gives notifyView, not b@notifyView. An
  // id without @ gives an empty part rather than the whole text, and so does an id that ends in @.
  const struct {
    const wchar_t* id;
    const wchar_t* part;
  } cases[] = {{L"MainWindow@VurUrarMain", L"VurUrarMain"},
               {L"a@b@notifyView", L"notifyView"},
               {L"NoAt", L""},
               {L"Trailing@", L""},
               {L"@x", L"x"}};
  for (const auto& c : cases) EXPECT_EQ(c.part, CVeldViewFactory::ClassPart(c.id).Std()) << c.id;
}

TEST_F(RegistryTest, ShowingAnIdTwiceMakesOneViewAndShowsItTwice) {
  // The second call finds the view that the first one registered, so the log holds one "new" and
  // two "show" entries.
  m_mgr->ShowView(L"MainWindow@TestView", 5, nullptr, nullptr);
  m_mgr->ShowView(L"MainWindow@TestView", 5, nullptr, nullptr);
  EXPECT_EQ(1, m_mgr->GetViewCount());
  EXPECT_EQ((std::vector<std::wstring>{L"new MainWindow@TestView", L"show 5 MainWindow@TestView",
                                       L"show 5 MainWindow@TestView"}),
            Events());
}

TEST_F(RegistryTest, IdsAndClassPartsMatchWithoutRegardToCase) {
  // Three spellings are used in turn. The lower-case class part tests the creator lookup, FindView
  // tests the id lookup, and ShowView must find the same view instead of adding a second.
  DiskViewPtr view = m_mgr->CreateView(L"configView@testview", nullptr, nullptr);
  ASSERT_TRUE(view);
  EXPECT_EQ(view, m_mgr->FindView(L"CONFIGVIEW@TestView"));
  m_mgr->ShowView(L"ConfigView@TESTVIEW", 1, nullptr, nullptr);
  EXPECT_EQ(1, m_mgr->GetViewCount());
}

TEST_F(RegistryTest, IdsWithoutAClassMakeNothing) {
  // The ids are an unregistered class, a class name without @, an @ with nothing after it, and an
  // empty id. Each goes through both ShowView and CreateView, and the empty event list shows that
  // no test view was even constructed.
  for (const wchar_t* id : {L"loginView@loginListView", L"TestView", L"x@", L""}) {
    m_mgr->ShowView(id, 5, nullptr, nullptr);
    EXPECT_FALSE(m_mgr->CreateView(id, nullptr, nullptr)) << id;
  }
  EXPECT_EQ(0, m_mgr->GetViewCount());
  EXPECT_TRUE(Events().empty());
}

TEST_F(RegistryTest, TwoIdsOfOneClassAreTwoViews) {
  // The registry is keyed by the whole id. The class part only picks the creator, so one class can
  // have several views open at a time.
  DiskViewPtr a = m_mgr->CreateView(L"VurUrarMain@TestView", nullptr, nullptr);
  DiskViewPtr b = m_mgr->CreateView(L"Logout@TestView", nullptr, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(2, m_mgr->GetViewCount());
}

TEST_F(RegistryTest, AClosedViewIsFoundUntilTheNextTurnThenForgotten) {
  // Closing leaves work for a later turn of the message loop, so the test needs a running loop to
  // see both the state before that turn and the state after it.
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr view = m_mgr->CreateView(L"Self@TestView", nullptr, nullptr);
    ASSERT_TRUE(view);
    auto* test = static_cast<CTestView*>(view.get());
    CZentComPtr<IVeldStandardWin> window;
    test->Root()->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
    // CTestView::Show does not touch the window, so it is shown by hand. Otherwise the later check
    // that it is hidden would pass without the close having done anything.
    window->ShowWindow(5);
    view->Close(0);
    EXPECT_EQ(view, m_mgr->FindView(L"Self@TestView"));
    EXPECT_TRUE(test->Root()->IsVisible()) << "flag 0 closes the window on a later turn";
    // The task looks at the state one turn later. It holds a reference of its own to the root, so
    // the window can still be examined when the view has already let go of it.
    struct Check : VurUrar::CTask {
      Check(CDiskViewMgr* mgr, IVeldElement* root) : mgr(mgr), root(root) {}
      void Run() override {
        EXPECT_FALSE(mgr->FindView(L"Self@TestView"));
        EXPECT_FALSE(root->IsVisible());
      }
      CDiskViewMgr* mgr;
      CZentComPtr<IVeldElement> root;
    };
    // Posting after Close puts this task behind the work that Close queued. The raw registry
    // pointer stays valid, since m_mgr lives until TearDown.
    VurUrar::CMessageLoop::Current()->PostTask(new Check(m_mgr.get(), test->Root()), 0);
  });
  // The local pointer inside the lambda and the registry's entry have both gone by now, so the
  // view has been destroyed, and that is the last thing recorded.
  EXPECT_EQ(L"delete Self@TestView", Events().back());
}

TEST_F(RegistryTest, AViewMadeAgainUnderAClosedViewsIdStaysRegistered) {
  DiskViewPtr second;
  frontendtest::RunOnUiLoop([&] {
    ASSERT_TRUE(m_mgr->CreateView(L"Again@TestView", nullptr, nullptr));
    // The id is taken again before the loop has turned, while the removal of the first view is
    // still due. A removal that went by id alone would drop the second view.
    m_mgr->DestroyView(L"Again@TestView");
    second = m_mgr->CreateView(L"Again@TestView", nullptr, nullptr);
    ASSERT_TRUE(second);
  });
  EXPECT_EQ(second, m_mgr->FindView(L"Again@TestView"))
      << "the first view's removal must not forget the second";
}

TEST_F(RegistryTest, AViewMadeElsewhereIsAddedOnceUnderItsOwnId) {
  // Views made with new bypass the factory and the registry until AddView. The two ids differ only
  // in case, so the second counts as a duplicate and the first stays. An empty pointer is ignored.
  DiskViewPtr first(new CTestView(L"Extra@TestView"));
  DiskViewPtr second(new CTestView(L"extra@testview"));
  m_mgr->AddView(first);
  m_mgr->AddView(second);
  m_mgr->AddView(DiskViewPtr());
  EXPECT_EQ(1, m_mgr->GetViewCount());
  EXPECT_EQ(first, m_mgr->FindView(L"Extra@TestView"));
}

TEST_F(RegistryTest, DestroyingEveryViewHidesAndClosesEachAndEmptiesTheTable) {
  frontendtest::RunOnUiLoop([&] {
    m_mgr->CreateView(L"A@TestView", nullptr, nullptr);
    m_mgr->CreateView(L"B@TestView", nullptr, nullptr);
    Events().clear();
    // An empty id stands for every view here, whereas CreateView makes nothing from it. The table
    // is empty as soon as the call returns, not a turn later.
    m_mgr->DestroyView(L"");
    EXPECT_EQ(0, m_mgr->GetViewCount());
  });
  // Each view is hidden, closed and deleted before the next one is touched. The deletion can
  // follow directly because the test kept none of the pointers that CreateView returned.
  EXPECT_EQ((std::vector<std::wstring>{L"show 0 A@TestView", L"close A@TestView",
                                       L"delete A@TestView", L"show 0 B@TestView",
                                       L"close B@TestView", L"delete B@TestView"}),
            Events());
}

TEST_F(RegistryTest, ChildrenCloseAtOnceWithTheirParent) {
  frontendtest::RunOnUiLoop([&] {
    DiskViewPtr parent = m_mgr->CreateView(L"Main@TestView", nullptr, nullptr);
    // The parent is passed as a plain pointer. That link is what makes the child close along with
    // it.
    DiskViewPtr child = m_mgr->CreateView(L"Child@TestView", parent.get(), nullptr);
    {
      // A child that went before its parent closes is no longer called.
      DiskViewPtr gone = m_mgr->CreateView(L"Gone@TestView", parent.get(), nullptr);
      m_mgr->DestroyView(L"Gone@TestView");
    }
    // This reference keeps the child's window available for the visibility check after the close.
    CZentComPtr<IVeldElement> childRoot;
    static_cast<CTestView*>(child.get())->GetRootElement(&childRoot);
    CZentComPtr<IVeldStandardWin> childWindow;
    childRoot->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&childWindow));
    childWindow->ShowWindow(5);
    Events().clear();
    parent->Close(0);
    // The parent hears of the close before its child. The view with the id Gone is absent, so a
    // destroyed child has been taken off its parent's list.
    EXPECT_EQ((std::vector<std::wstring>{L"close Main@TestView", L"close Child@TestView"}),
              Events());
    // Flag 0 puts off the hiding of the closed view's own window, but a child's window is already
    // hidden when the parent's Close returns.
    EXPECT_FALSE(childRoot->IsVisible()) << "a child closes its window at once";
  });
}

TEST_F(RegistryTest, ADialogIsCentredOverItsParentsWindow) {
  DiskViewPtr parent = m_mgr->CreateView(L"Main@TestView", nullptr, nullptr);
  DiskViewPtr child = m_mgr->CreateView(L"Dialog@TestView", parent.get(), nullptr);
  auto* p = static_cast<CTestView*>(parent.get());
  auto* c = static_cast<CTestView*>(child.get());
  // The parent is 801 by 601, odd on purpose for the rounding. The dialog of 400 by 300 starts at
  // 100 + (801 - 400) / 2 = 300 and 100 + (601 - 300) / 2 = 250, and keeps its size, so it ends at
  // 700 and 550.
  const RECT parentRect{100, 100, 901, 701};
  p->Root()->SetRect(&parentRect);
  const RECT dialog{0, 0, 400, 300};
  c->Root()->SetRect(&dialog);
  c->CenterToParent(c->Root());
  RECT moved{};
  c->Root()->GetRect(&moved);
  EXPECT_EQ(300, moved.left);
  EXPECT_EQ(250, moved.top);
  EXPECT_EQ(700, moved.right);
  EXPECT_EQ(550, moved.bottom);
  // Without a parent: the screen.
  p->CenterToParent(p->Root());
  p->Root()->GetRect(&moved);
  // Both halves are rounded down separately: 960 - 400 = 560 across and 540 - 300 = 240 down.
  // Halving the difference instead would give 559 and 239.
  EXPECT_EQ((1920 / 2) - 801 / 2, moved.left);
  EXPECT_EQ((1080 / 2) - 601 / 2, moved.top);
}

// ---- the notice dialog

class NotifyTest : public ViewsTest {
 protected:
  void SetUp() override {
    ViewsTest::SetUp();
    // No factory is put in place here, so the registry's own one makes the real CNotifyView for
    // the ids in these tests.
    m_mgr.reset(new CDiskViewMgr);
    // Attach takes over the reference that CreateZentData hands out, without adding another.
    m_bag.Attach(Util::Data::CreateZentData());
  }
  void TearDown() override {
    m_mgr.reset();
    ViewsTest::TearDown();
  }
  // Shows "VurUrarMain@notifyView" with the bag; the script answers it; inspect() sees the
  // dialog as it was built.
  void Run(const wchar_t* script, std::function<void(IVeldElement*)> inspect = nullptr,
           int command = 1) {
    // The script must be set before the view is shown, because Show runs the dialog modally and
    // the script supplies the clicks that end it.
    veld::testing::SetModalScript(L"VurUrarMain@notifyView", script);
    frontendtest::RunOnUiLoop([&] {
      DiskViewPtr view = m_mgr->CreateView(L"VurUrarMain@notifyView", nullptr, m_bag.p());
      ASSERT_TRUE(view);
      CZentComPtr<IVeldElement> root;
      static_cast<CNotifyView*>(view.get())->GetRootElement(&root);
      // The look at the dialog comes before Show, since the script may click, change or close what
      // is being examined.
      if (inspect) inspect(root);
      view->Show(command);
    });
  }
  std::wstring Image(IVeldElement* root) {
    auto icon = Child<IVeldImage>(root, L"TipcIcon");
    BSTR text = nullptr;
    // The text comes back as a BSTR that the caller owns, so it is copied first and then freed.
    icon->GetImage(&text);
    std::wstring result = veld::TextOf(text);
    SysFreeString(text);
    return result;
  }
  std::vector<int> Answers() {
    // The order is OK, cancel, check box. The default of -1 tells an answer that was never written
    // from a written 0.
    return {m_bag->GetIntOr(L"NotifyViewOKRst", -1), m_bag->GetIntOr(L"NotifyViewCancelRst", -1),
            m_bag->GetIntOr(L"NotifyViewCheckRst", -1)};
  }
  std::unique_ptr<CDiskViewMgr> m_mgr;
  CZentComPtr<IZentData> m_bag;
};

TEST_F(NotifyTest, ATipOnlyDialogShowsTheWarnIconAndAnswersNothingWhenClosedByTheBox) {
  m_bag->PutString(L"NotifyViewTips", L"同步出错了");
  // The bag names no tip type, and the warning picture is the result. The script closes the window
  // without pressing a button.
  Run(L"close", [&](IVeldElement* root) {
    ASSERT_TRUE(root);
    EXPECT_EQ(L"platformtheme:Dialog\\s_ic_warn.png", Image(root));
    EXPECT_EQ(L"同步出错了", Text(Child<IVeldText>(root, L"WndTips")));
    EXPECT_EQ(L"确定", Text(Child<IVeldButton>(root, L"OKBtn")));
    EXPECT_EQ(L"取消", Text(Child<IVeldButton>(root, L"CancelBtn")));
    EXPECT_TRUE(Child<IVeldCheckBox>(root, L"WarningCbx")->IsHidden());
    // The path alone would prove little, so the mounted theme folder must really contain the
    // picture.
    EXPECT_TRUE(FS::IsFileExist(L"platformtheme:Dialog\\s_ic_warn.png"));
  });
  // Closing by the box still writes all three answers as 0. Keys left out would read as -1.
  EXPECT_EQ((std::vector<int>{0, 0, 0}), Answers());
}

TEST_F(NotifyTest, TheTipTypePicksTheIcon) {
  // The type WARNING, in either case, gets the info picture, and ERROR gets the warn picture. The
  // names of types and files do not pair up, so a change to one must be checked against this
  // table.
  const struct {
    const wchar_t* type;
    const wchar_t* icon;
  } cases[] = {{L"WARNING", L"platformtheme:Dialog\\s_ic_info.png"},
               {L"warning", L"platformtheme:Dialog\\s_ic_info.png"},
               {L"ERROR", L"platformtheme:Dialog\\s_ic_warn.png"}};
  for (const auto& c : cases) {
    m_bag->PutString(L"NotifyViewTipsType", c.type);
    Run(L"click OKBtn", [&](IVeldElement* root) { EXPECT_EQ(c.icon, Image(root)) << c.type; });
  }
}

TEST_F(NotifyTest, OnlyTheExactHideHidesAButton) {
  // The lower-case word is an ordinary label, while the capitalised one hides the button. Callers
  // that want a single button have to use the exact spelling.
  m_bag->PutString(L"NotifyViewOKText", L"hide");
  m_bag->PutString(L"NotifyViewCancelText", L"Hide");
  Run(L"click OKBtn", [&](IVeldElement* root) {
    auto ok = Child<IVeldButton>(root, L"OKBtn");
    EXPECT_EQ(L"hide", Text(ok));
    EXPECT_FALSE(ok->IsHidden());
    EXPECT_TRUE(Child<IVeldButton>(root, L"CancelBtn")->IsHidden());
    RECT margin{};
    // With the cancel button hidden, the OK button sits in the corner, 20 from the right and 13
    // from the bottom.
    ok->GetMargin(&margin);
    EXPECT_EQ(0, margin.left);
    EXPECT_EQ(0, margin.top);
    EXPECT_EQ(20, margin.right);
    EXPECT_EQ(13, margin.bottom);
  });
  EXPECT_EQ((std::vector<int>{1, 0, 0}), Answers());
  // The same bag is used again with the roles swapped, which also shows that the second run
  // overwrites the answers of the first: 1, 0, 0 becomes 0, 1, 0.
  m_bag->PutString(L"NotifyViewOKText", L"Hide");
  m_bag->PutString(L"NotifyViewCancelText", L"不了");
  Run(L"click CancelBtn", [&](IVeldElement* root) {
    EXPECT_TRUE(Child<IVeldButton>(root, L"OKBtn")->IsHidden());
    EXPECT_EQ(L"不了", Text(Child<IVeldButton>(root, L"CancelBtn")));
  });
  EXPECT_EQ((std::vector<int>{0, 1, 0}), Answers());
}

TEST_F(NotifyTest, TheCheckBoxShowsOnlyForFalseAndItsLastStateIsAnswered) {
  // The box appears when the value is FALSE in any case. TRUE, an unrelated word and a missing key
  // all keep it hidden.
  const struct {
    const wchar_t* value;
    bool shown;
  } cases[] = {{L"FALSE", true}, {L"false", true}, {L"TRUE", false}, {L"no", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value)
      m_bag->PutString(L"NotifyViewCheck", c.value);
    else
      m_bag->Remove(L"NotifyViewCheck");
    // The label is set in every row, so a hidden box is due to the value and not to a missing
    // text.
    m_bag->PutString(L"NotifyViewCheckTips", L"不再提示");
    // The box is switched on, off and on again before OK. The answer must be 1, the state at the
    // end, and not the 0 it passed through.
    Run(c.shown ? L"check WarningCbx 1; check WarningCbx 0; check WarningCbx 1; click OKBtn"
                : L"click OKBtn",
        [&](IVeldElement* root) {
          auto check = Child<IVeldCheckBox>(root, L"WarningCbx");
          // The double negation turns the toolkit's integer result into a bool, so that both sides
          // compare as true or false.
          EXPECT_EQ(!c.shown, !!check->IsHidden()) << (c.value ? c.value : L"(none)");
        });
    EXPECT_EQ((std::vector<int>{1, 0, c.shown ? 1 : 0}), Answers());
  }
}

TEST_F(NotifyTest, TitleAndSizeComeFromTheBag) {
  m_bag->PutString(L"NotifyViewTitle", L"Tavlen");
  // Despite their names, these two keys set the size of the whole dialog and not that of the
  // cancel button.
  m_bag->PutInt(L"NotifyViewCancelWidth", 480);
  m_bag->PutInt(L"NotifyViewCancelHeight", 200);
  Run(L"click OKBtn", [&](IVeldElement* root) {
    SIZE size{};
    root->GetSize(&size);
    EXPECT_EQ(480, size.cx);
    EXPECT_EQ(200, size.cy);
    EXPECT_EQ(L"Tavlen", veld::NodeOf(root)->title());
    RECT rect{};
    root->GetRect(&rect);
    // The left edge is (1920 - 480) / 2 = 720, so the centring uses the width from the bag and has
    // to come after the resize.
    EXPECT_EQ((1920 - 480) / 2, rect.left) << "centred on the screen without a parent";
  });
}

TEST_F(NotifyTest, ShowModeZeroRunsNothingAndWritesNoAnswers) {
  Run(L"click OKBtn", nullptr, 0);
  // Show mode 0 leaves the answer keys absent, which differs from a dialog closed by the box,
  // where they are present and 0.
  EXPECT_FALSE(m_bag->HasKey(L"NotifyViewOKRst"));
  EXPECT_TRUE(veld::testing::ModalRunsForTesting().empty() ||
              veld::testing::ModalRunsForTesting().back() != L"VurUrarMain@notifyView");
}

TEST_F(NotifyTest, WithoutABagNothingIsBuilt) {
  frontendtest::RunOnUiLoop([&] {
    // The view itself is still created and returned. Only its root is missing, so a non-null view
    // does not promise a window.
    DiskViewPtr view = m_mgr->CreateView(L"VurUrarMain@notifyView", nullptr, nullptr);
    ASSERT_TRUE(view);
    CZentComPtr<IVeldElement> root;
    static_cast<CNotifyView*>(view.get())->GetRootElement(&root);
    EXPECT_FALSE(root);
    view->Show(1);  // returns at once
  });
}

TEST_F(NotifyTest, ExtractUrlTakesTheFirstWebAddressWithoutTrailingPunctuation) {
  const struct {
    const wchar_t* text;
    const wchar_t* url;
  } cases[] = {
      {L"见 https://a.b/c.", L"https://a.b/c"},
      {L"HTTP://Example.com/x?y=1!", L"HTTP://Example.com/x?y=1"},
      {L"a http://h/p, b https://q/", L"http://h/p"},
      {L"go http://h/a;", L"http://h/a"},
      {L"go http://h/a:", L"http://h/a"},
      {L"go http://h/a?", L"http://h/a"},
      {L"file:///etc/passwd", L""},
      {L"ftp://host/file", L""},
      {L"http://", L""},
      {L"http://.", L""},
      {L"no address", L""},
      {L"httpx://a https://bc", L"https://bc"},
      {L"one letter https://b", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.url, CNotifyView::ExtractUrl(c.text).Std()) << c.text;
  // A long text is scanned without recursion.
  std::wstring longText = L"http://" + std::wstring(200000, L'a') + L".";
  // The text has 7 + 200000 + 1 = 200008 characters, and the result is one shorter because the
  // final full stop is dropped.
  EXPECT_EQ(static_cast<int>(longText.size()) - 1, CNotifyView::ExtractUrl(longText).GetLength());
}

TEST_F(NotifyTest, RichModeOpensTheWebAddressAndHidesGoToForOtherSchemes) {
  char folder[] = "/tmp/frontend_notify_XXXXXX";
  // mkdtemp writes the real name over the X characters, so the array must be writable and the
  // paths below can only be built after it.
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string record = std::string(folder) + "/opened.txt";
  const std::string opener = std::string(folder) + "/opener.sh";
  // The script appends its first argument as one line, so the record shows both the address and
  // the number of openings. The unnamed stream closes at the end of the statement, so the file is
  // complete before it is run.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record << "'\n";
  chmod(opener.c_str(), 0700);
  // The variable makes the opener run this script in place of the desktop's own, and so it must be
  // set before the button is clicked.
  setenv("TAVLEN_XDG_OPEN", opener.c_str(), 1);

  m_bag->PutString(L"NotifyRichMode", L"true");
  m_bag->PutString(L"NotifyViewTips", L"见 https://a.b/c.");
  // Going to the address does not end the dialog, so the script still has to press OK. The rich
  // layout has no cancel button at all, hence the null child rather than a hidden one.
  Run(L"click GoToBtn; click OKBtn", [&](IVeldElement* root) {
    EXPECT_FALSE(Child<IVeldButton>(root, L"GoToBtn")->IsHidden());
    EXPECT_FALSE(Child<IVeldButton>(root, L"CancelBtn"));
  });
  // The opener runs alongside the test, so the record can only be read after the wait.
  Url::WaitForOpeningsForTesting();
  std::stringstream opened;
  opened << std::ifstream(record).rdbuf();
  EXPECT_EQ("https://a.b/c\n", opened.str());
  EXPECT_EQ(1, m_bag->GetIntOr(L"NotifyViewOKRst"));

  // The bag still has the rich mode on. ExtractUrl finds nothing to open in a file: address, so
  // the button has no target and is hidden.
  m_bag->PutString(L"NotifyViewTips", L"打开 file:///etc/passwd");
  Run(L"click OKBtn", [&](IVeldElement* root) {
    EXPECT_TRUE(Child<IVeldButton>(root, L"GoToBtn")->IsHidden());
  });
  // The variable is cleared before the folder goes, so that no later test is pointed at a script
  // that no longer exists.
  unsetenv("TAVLEN_XDG_OPEN");
  std::system((std::string("rm -rf ") + folder).c_str());
}

}  // namespace
