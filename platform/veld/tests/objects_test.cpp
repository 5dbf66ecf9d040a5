// Objects by class id, custom controls, menus, drop-down lists, web controls and scaling.
#include "VeldTestSupport.h"

#include <fstream>

#include "platform/com/registry.h"
#include "platform/veld/VeldCustom.h"
#include "platform/veld/VeldEvents.h"
#include "platform/zentcommon/ZentCore.h"

namespace {

using veldtest::VeldTest;

// Adds one count to the element interface, so a test can read state of the custom control that
// IVeldControl doesn't expose.
struct IBadge : IVeldControl {
  virtual int CreateCalls() = 0;
};
ZENT_DECLARE_IID(IBadge, IVeldControl, "{0F6C2E8A-3B1D-4A5F-9E7C-2D4B6A8C0E1F}")
const char kBadgeClass[] = "{9A1B6E0C-5D2F-4E7A-8C3B-1F0E2D4C6B8A}";

// A custom control over the standard element that shows its text in brackets.
class CBadge : public TVeldCustomControl<CBadge, IBadge> {
 public:
  // The live count goes up here and down in the destructor, so a reference that is never released
  // shows as a count above zero.
  explicit CBadge(IUnknown* outer) : TVeldCustomControl(outer) { ++live; }
  ~CBadge() override { --live; }
  HRESULT OnCreate() override {
    ++m_creates;
    return S_OK;
  }
  // The brackets go into the inner element's own text. GetText isn't overridden, so a caller who
  // sets "7" reads back "[7]". The text must not be null, since a std::wstring is built from it.
  HRESULT SetText(const wchar_t* text) override {
    return Inner()->SetText((L"[" + std::wstring(text) + L"]").c_str());
  }
  int CreateCalls() override { return m_creates; }
  // The width follows the stored text, brackets included: "42" is stored as "[42]", so it is 12 +
  // 7 * 4 = 40 wide.
  HRESULT OnCalcSize(SIZE* size) {
    size->cx = 12 + 7 * static_cast<LONG>(Text().size());
    size->cy = 18;
    return S_OK;
  }
  // The BSTR from GetText belongs to the caller, so it is copied into a std::wstring before it is
  // freed.
  std::wstring Text() {
    BSTR text = nullptr;
    Inner()->GetText(&text);
    std::wstring result = veld::TextOf(text);
    SysFreeString(text);
    return result;
  }
  // Records each message but reports only kMouseEnter as handled.
  LRESULT OnVeldMessage(IVeldElement*, UINT message, WPARAM, LPARAM, BOOL& handled) {
    messages.push_back(message);
    handled = message == VeldMsg::kMouseEnter;
    return 0;
  }
  static int live;
  std::vector<UINT> messages;

 private:
  int m_creates = 0;
};
int CBadge::live = 0;

class ObjectsTest : public VeldTest {
 protected:
  // Registers the factory under the class id in kBadgeClass, so that a layout naming that id
  // creates a CBadge. The base SetUp runs first.
  void SetUp() override {
    VeldTest::SetUp();
    GUID id;
    com::IdFromText(kBadgeClass, &id);
    CZentComPtr<IClassFactory> factory;
    factory.Attach(new com::TClassFactory<CBadge>());
    com::RegisterClassFactory(id, factory);
  }
};

TEST_F(ObjectsTest, ACustomControlFromALayoutIsTheElementEveryoneSees) {
  {
    // The inner scope releases the smart pointers before the live count is read at the end. A
    // pointer still in scope there would keep the badge alive and fail the check.
    CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Custom");
    ASSERT_TRUE(root);
    CZentComPtr<IBadge> badge = Child<IBadge>(root, L"Badge");
    ASSERT_TRUE(badge);
    EXPECT_EQ(1, badge->CreateCalls());
    // The same object whichever interface finds it.
    CZentComPtr<IVeldElement> asElement = Child<IVeldElement>(root, L"Badge");
    // In COM two interface pointers belong to one object when their IUnknown pointers are equal.
    // Comparing badge with asElement directly would not settle it, because interfaces of one
    // object may have different addresses.
    CZentComPtr<IUnknown> a, b;
    badge->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&a));
    asElement->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&b));
    EXPECT_EQ(a.p(), b.p());
    // Its override and the forwarded geometry; the stack places the next element after it.
    badge->SetText(L"7");
    EXPECT_EQ(L"[7]", Text(badge));
    EXPECT_EQ(50, Rect(badge).right);
    EXPECT_EQ(50, Rect(Child<IVeldElement>(root, L"After")).left);
    // Events name the custom object as their sender; messages reach it first.
    IUnknown* sender = nullptr;
    CVeldEventListenerHelper<ObjectsTest> events(this);
    // The lambda stores the sender without taking a reference. That is enough here, since it is
    // only compared with a, which keeps the object alive.
    events.AddFunction(badge, 7000, [&](IUnknown* s, UINT, IZentData*) {
      sender = s;
      return S_OK;
    });
    CZentComPtr<IVeldEventSupporter> fire;
    badge->QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&fire));
    fire->FireEvent(7000, nullptr);
    EXPECT_EQ(a.p(), sender);
    veld::testing::RunScript(root, L"message Badge 102; message Badge 103");
    auto* impl = static_cast<CBadge*>(badge.p());
    // The exact comparison also shows that neither building the tree nor setting the text sent the
    // badge a recorded message.
    EXPECT_EQ((std::vector<UINT>{102, 103}), impl->messages);
    root->Destroy();
  }
  EXPECT_EQ(0, CBadge::live);
}

// A custom tree that marks the items it inserts; every other tree operation is the inner tree's.
class CMarkedTree : public TVeldCustomControl<CMarkedTree, IVeldTreeCtrl, veld::ClsidTree> {
 public:
  explicit CMarkedTree(IUnknown* outer) : TVeldCustomControl(outer) {}
  // The mark is added before the call is forwarded, so the inner tree stores it and the forwarded
  // GetItemText returns it. Handles pass through unchanged, which is why those returned here work
  // in every forwarded call.
  HRESULT InsertItem(const wchar_t* text, HVELDITEM parent, HVELDITEM after,
                     HVELDITEM* item) override {
    return Inner()->InsertItem((L"* " + std::wstring(text)).c_str(), parent, after, item);
  }
};

TEST_F(ObjectsTest, ACustomTreeForwardsWhatItDoesNotOverride) {
  CZentComPtr<IVeldTreeCtrl> tree;
  // A null outer makes the tree an object of its own, not one aggregated into another.
  tree.Attach(new CMarkedTree(nullptr));
  HVELDITEM a = 0, b = 0;
  tree->InsertItem(L"a", TVI_ROOT, TVI_LAST, &a);
  tree->InsertItem(L"b", a, TVI_LAST, &b);
  EXPECT_EQ(a, tree->GetRootItem());
  EXPECT_EQ(b, tree->GetChildItem(a));
  BSTR text = nullptr;
  tree->GetItemText(b, &text);
  EXPECT_EQ(L"* b", veld::TextOf(text));
  SysFreeString(text);
  CZentComPtr<IVeldEventSupporter> events;
  EXPECT_EQ(S_OK,
            tree->QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&events)));
  EXPECT_EQ(E_NOTIMPL, tree->EditLabel(a));
}

TEST_F(ObjectsTest, ACustomControlMeasuresItselfForTheLayout) {
  CZentComPtr<IVeldStackPanel> bar;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidStackPanel(), &bar));
  // With orientation 2 the children stand side by side, as the left edge expected of the second
  // child shows. A new panel starts with 1.
  bar->SetOrientation(2);
  CZentComPtr<IBadge> badge;
  badge.Attach(new CBadge(nullptr));
  CZentComPtr<IVeldText> after;
  Util::Veld::CreateObject(veld::ClsidText(), &after);
  after->SetText(L"x");
  bar->AddChild(badge);
  bar->AddChild(after);
  // The text is set only now, with both children already in the panel, so the expected rectangles
  // hold only if the panel measures the badge again.
  badge->SetText(L"42");  // "[42]": 12 + 4 characters
  EXPECT_EQ(40, Rect(badge).right);
  EXPECT_EQ(18, Rect(badge).bottom);
  EXPECT_EQ(40, Rect(after).left);
  SIZE measured{};
  CZentComPtr<IVeldCalcSizeSupporter> measure;
  // Asking the badge for its size directly must give the same width that the panel used.
  badge->QueryInterface(__uuidof(IVeldCalcSizeSupporter), reinterpret_cast<void**>(&measure));
  measure->CalcSize(&measured);
  EXPECT_EQ(40, measured.cx);
  bar->Destroy();
}

TEST_F(ObjectsTest, ObjectsComeByClassIdAnsweringTheirClassIdAsInterface) {
  const CLSID* ids[] = {&veld::ClsidStackPanel(),    &veld::ClsidImage(),
                        &veld::ClsidText(),          &veld::ClsidMenu(),
                        &veld::ClsidDropDownItem(),  &veld::ClsidBubbleTip(),
                        &veld::ClsidTreeLabelEdit(), &veld::ClsidTextPrimitive(),
                        &veld::ClsidButton(),        &veld::ClsidCheckButton()};
  for (const CLSID* id : ids) {
    CZentComPtr<IUnknown> object;
    // This form of the call takes no interface id, so the class id alone decides what is returned.
    // Callers that pass a typed pointer through the cast must pick the type that matches the
    // class.
    EXPECT_EQ(S_OK, Util::Core::CreateObject(*id, reinterpret_cast<void**>(&object)))
        << com::IdText(*id);
    EXPECT_TRUE(object);
  }
  CZentComPtr<IVeldStackPanel> stack;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidStackPanel(), &stack));
  EXPECT_EQ(1, stack->GetOrientation());
  CZentComPtr<IUnknown> none;
  GUID unknown;
  // An id that no class is registered for must fail and leave the pointer empty.
  com::IdFromText("{00000000-1111-2222-3333-444444444444}", &unknown);
  EXPECT_TRUE(
      FAILED(Util::Veld::CreateObject(unknown, IID_IUnknown, reinterpret_cast<void**>(&none))));
  EXPECT_FALSE(none);

  // The picture loads from a theme reference only when the file is there.
  std::string folder = veldtest::TempPath("veld_theme");
  ::mkdir(folder.c_str(), 0700);
  // The temporary stream closes at the end of the statement, so the file is complete before Load
  // looks for it. Its three letters are no real picture: Load by reference accepts them, while
  // LoadFromBytes checks the PNG header.
  std::ofstream(folder + "/logo.png") << "png";
  FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(folder.begin(), folder.end()).c_str(),
                    L"platformtheme:");
  CZentComPtr<IVeldPicture> picture;
  ASSERT_EQ(S_OK, Util::Core::CreateObject(veld::ClsidPicture(), __uuidof(IVeldPicture),
                                           reinterpret_cast<void**>(&picture)));
  EXPECT_EQ(S_OK, picture->Load(L"platformtheme:logo.png"));
  EXPECT_TRUE(picture->IsLoaded());
  // A failed load also drops the picture loaded before, as the IsLoaded check after the two
  // failures shows.
  EXPECT_EQ(E_FAIL, picture->Load(L"platformtheme:missing.png"));
  EXPECT_EQ(E_FAIL, picture->Load(L"platformtheme:../escape.png"));
  EXPECT_FALSE(picture->IsLoaded());

  // The window host object creates a live window once and hands messages to its handler.
  CZentComPtr<IVeldMessageWindow> host;
  ASSERT_EQ(S_OK,
            Util::Core::CreateObject(veld::ClsidMessageWindow(), reinterpret_cast<void**>(&host)));
  host->SetName(L"CLoginMgrWnd");
  HWND hwnd = nullptr;
  // S_FALSE is a success code, so SUCCEEDED would not tell "no window yet" or "already created"
  // from S_OK. The checks here therefore compare exact values.
  EXPECT_EQ(S_FALSE, host->GetHWND(&hwnd));
  ASSERT_EQ(S_OK, host->Create(nullptr, L"", 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(S_FALSE, host->Create(nullptr, L"", 0, 0, 0, 0, 0, 0));
  host->GetHWND(&hwnd);
  EXPECT_TRUE(IsWindow(hwnd));
  struct Handler : IVeldMessageHandler {
    LRESULT OnMessage(IVeldElement*, UINT message, WPARAM w, LPARAM, BOOL* handled) override {
      *handled = message == 1500;
      return message == 1500 ? static_cast<LRESULT>(w) + 1 : 0;
    }
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The handler lives on the stack, so its references are not counted and a Release never
    // deletes it.
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
  } handler;
  host->SetMessageHandler(&handler);
  // SendMessageW waits for the handler and returns its result, here 5002 + 1.
  EXPECT_EQ(5003, SendMessageW(hwnd, 1500, 5002, 0));
  // Dropping this reference destroys the window. It has to happen here: host is declared before
  // handler, so at the end of the test it would outlive the handler it points to.
  host.Release();
  EXPECT_FALSE(IsWindow(hwnd));
}

// Collects events from several senders as text in one list, so a test can compare their order as
// well as their content.
struct MenuView {
  std::vector<std::string> seen;
  HRESULT OnItem(IZentData* data) {
    seen.push_back("item " + std::to_string(data->GetIntOr(L"nID")));
    return S_OK;
  }
  HRESULT OnGone(IZentData*) {
    seen.push_back("gone");
    return S_OK;
  }
  // The id goes into the text, so one method can serve three events. When the event carries no
  // pItem, item stays empty and text stays null, which SysFreeString accepts.
  HRESULT OnAccount(IUnknown*, UINT id, IZentData* data) {
    CZentComPtr<IVeldDropDownItem> item;
    data->GetInterface(L"pItem", __uuidof(IVeldDropDownItem), reinterpret_cast<void**>(&item));
    BSTR text = nullptr;
    if (item) item->GetText(&text);
    seen.push_back(std::to_string(id) + " " + std::string(text ? "with item" : "without item"));
    SysFreeString(text);
    return S_OK;
  }
};

TEST_F(ObjectsTest, MenusAndDropDownsReportTheChosenItem) {
  MenuView view;
  CVeldEventListenerHelper<MenuView> events(&view);
  CZentComPtr<IVeldMenu> menu;
  ASSERT_EQ(S_OK, Util::Core::CreateObject(veld::ClsidMenu(), reinterpret_cast<void**>(&menu)));
  menu->Initialize(nullptr, nullptr);
  CZentComPtr<IVeldMenuItem> open, line, quit;
  menu->AppendItem(L"Tk_TrayMenuItem", L"Open", 11, &open);
  // A separator is made in steps: create the item, mark it, then append it. It counts as a child,
  // hence three below.
  ASSERT_EQ(S_OK, menu->CreateItem(&line));
  line->SetSeparator(TRUE);
  menu->AppendMenuItem(line);
  menu->AppendItem(L"Tk_TrayMenuItem", L"Quit", 12, &quit);
  EXPECT_EQ(3u, menu->GetChildCount());
  // The item hears its click first, then the menu.
  events.AddListener(open, VeldEvent::kMenuItemChosen, &MenuView::OnItem);
  events.AddListener(menu, VeldEvent::kMenuItemChosen, &MenuView::OnItem);
  events.AddListener(menu, VeldEvent::kMenuDestroyed, &MenuView::OnGone);
  EXPECT_EQ(E_FAIL, menu->ChooseMenuItem(12));  // not open yet
  menu->Popup(100, 100);
  EXPECT_TRUE(menu->IsOpen());
  quit->SetEnabled(FALSE);
  // Choosing a disabled item sends no event and leaves the menu open, so the click on the other
  // item still works.
  EXPECT_EQ(S_FALSE, menu->ChooseMenuItem(12));
  CZentComPtr<IVeldMessageSupporter> click;
  open->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&click));
  // One click gives two "item 11" entries, one from the listener on the item and one from the
  // listener on the menu. The menu is then destroyed, which adds "gone".
  click->SendVeldMessage(VeldMsg::kClick, 0, 0);
  EXPECT_TRUE(menu->IsDestroyed());
  EXPECT_EQ((std::vector<std::string>{"item 11", "item 11", "gone"}), view.seen);

  view.seen.clear();
  CZentComPtr<IVeldAccountEdit> accounts;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidAccountEdit(), &accounts));
  for (const wchar_t* name : {L"10001", L"10002"}) {
    CZentComPtr<IVeldDropDownItem> item;
    Util::Core::CreateObject(veld::ClsidDropDownItem(), reinterpret_cast<void**>(&item));
    item->Initialize(accounts);
    item->SetText(name);
    accounts->AddDropDownItem(item);
  }
  events.AddListener(accounts, VeldEvent::kAccountChosen, &MenuView::OnAccount);
  events.AddListener(accounts, VeldEvent::kAccountDeleted, &MenuView::OnAccount);
  events.AddListener(accounts, VeldEvent::kAccountTextChanged, &MenuView::OnAccount);
  // Indexes start at 0, so this picks "10002". Choosing changes the edit's text but sends no
  // text-changed event: the only 417 expected below comes from TypeText.
  accounts->ChooseDropDownItem(1);
  EXPECT_EQ(L"10002", Text(accounts));
  // The item is gone from the list afterwards, yet the delete event still carries it.
  accounts->DeleteDropDownItem(0);
  accounts->TypeText(L"1");
  EXPECT_EQ(1u, accounts->GetDropDownCount());
  EXPECT_EQ((std::vector<std::string>{"416 with item", "419 with item", "417 without item"}),
            view.seen);
}

TEST_F(ObjectsTest, ComboBoxesReportOnlyAUsersChange) {
  CZentComPtr<IVeldComboBox> combo;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidCombo(), &combo));
  for (const wchar_t* text : {L"No proxy", L"HTTP proxy"}) {
    CZentComPtr<IVeldElement> item;
    ASSERT_EQ(S_OK, Util::Core::CreateObject(veld::ClsidComboItem(), __uuidof(IVeldElement),
                                             reinterpret_cast<void**>(&item)));
    item->SetText(text);
    item->SetStyle(L"SyncComboxItem");
    combo->AppendComboItem(item);
  }
  std::vector<int> seen;
  CVeldEventListenerHelper<ObjectsTest> events(this);
  events.AddFunction(combo, VeldEvent::kComboChanged, [&](IUnknown*, UINT, IZentData* data) {
    // The fallback is -2 because -1 already means "no selection" in GetCurSel, so a missing nIndex
    // can't pass for a real value.
    seen.push_back(data->GetIntOr(L"nIndex", -2));
    return S_OK;
  });
  EXPECT_EQ(-1, combo->GetCurSel());
  combo->SetCurSel(0);  // the program's own choice says nothing
  EXPECT_EQ(L"No proxy", Text(combo));
  // UserSelect stands for the user's own choice, which does raise the event. The selection moves
  // from 0 to 1, so index 1 is reported.
  veld::NodeOf(combo)->UserSelect(1);
  veld::NodeOf(combo)->UserSelect(1);  // no change, no event
  // With two items, 2 is one past the end. The call is refused and the selection stays at 1, as
  // the text below shows.
  EXPECT_EQ(E_INVALIDARG, combo->SetCurSel(2));
  EXPECT_EQ((std::vector<int>{1}), seen);
  EXPECT_EQ(L"HTTP proxy", Text(combo));
}

class PageBridge {
 public:
  // The name is recorded and the result set before the argument count is checked, so a call with a
  // wrong count still appears in calls although it returns E_INVALIDARG.
  HRESULT Invoke(const wchar_t* name, DISPPARAMS* params, VARIANT* result) {
    calls.push_back(name);
    com::Variant(true).Detach(result);
    return params->cArgs == 1 ? S_OK : E_INVALIDARG;
  }
  std::vector<std::wstring> calls;
};

TEST_F(ObjectsTest, WebControlsTakeWebAddressesAndPassPageCallsToTheirHost) {
  CZentComPtr<IVeldWebCtrl> web;
  ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidWebCtrl(), &web));
  // Only web addresses pass: a local file, a script, an empty address and a host with a space are
  // all refused.
  for (const wchar_t* bad : {L"file:///etc/passwd", L"javascript:alert(1)", L"", L"https://a b"}) {
    EXPECT_EQ(E_INVALIDARG, web->Navigate(bad));
  }
  // The scheme is matched without regard to case, and the address is kept exactly as it was given.
  EXPECT_EQ(S_OK, web->Navigate(L"HTTPS://example.com/qr?x=1"));
  BSTR location = nullptr;
  web->GetLocation(&location);
  EXPECT_EQ(L"HTTPS://example.com/qr?x=1", veld::TextOf(location));
  SysFreeString(location);
  web->SetCookie(L"https://example.com", L"skey", L"abc");
  BSTR cookie = nullptr;
  EXPECT_EQ(S_OK, web->GetCookie(L"https://example.com", L"skey", &cookie));
  EXPECT_EQ(L"abc", veld::TextOf(cookie));
  SysFreeString(cookie);

  PageBridge bridge;
  CZentComPtr<CWebJSHostSink<PageBridge>> sink;
  sink.Attach(new CWebJSHostSink<PageBridge>(&bridge, &PageBridge::Invoke));
  web->SetScriptHost(sink);
  web->RegisterExternalName(L"GetCkey");
  com::Variant argument(L"k");
  // One positional argument and no named ones. The struct only points at argument, which must stay
  // alive while it is used.
  DISPPARAMS one{argument.Get(), nullptr, 1, 0};
  com::Variant result;
  // This name was never registered, so the call is refused before it reaches the bridge.
  EXPECT_EQ(DISP_E_UNKNOWNNAME, web->InvokeFromPage(L"OpenURL", &one, result.Get()));
  EXPECT_EQ(S_OK, web->InvokeFromPage(L"GetCkey", &one, result.Get()));
  EXPECT_EQ(VT_BOOL, result.Type());
  // Cuts the sink off from the bridge while the control still has the sink as its host. The next
  // page call fails with E_FAIL and leaves no entry in calls.
  sink->ClearTarget();
  EXPECT_EQ(E_FAIL, web->InvokeFromPage(L"GetCkey", &one, result.Get()));
  EXPECT_EQ((std::vector<std::wstring>{L"GetCkey"}), bridge.calls);

  // The arguments are written into the script as literals, so the string k arrives in quotes.
  web->CallScript(L"refresh_skey_by_client", &one);
  EXPECT_EQ((std::vector<std::wstring>{L"refresh_skey_by_client(\"k\")"}),
            veld::NodeOf(web)->ScriptCalls());
}

TEST_F(ObjectsTest, ScalingFollowsTheDisplayUnlessAScopeSuspendsIt) {
  // 96 dpi is a scale of 100 percent: 100 * 144 / 96 = 150 across and 100 * 120 / 96 = 125 down.
  // The two values differ so that mixing up the axes would show.
  Util::Veld::DPI::SetDpi(144, 120);
  EXPECT_EQ(150, Util::Veld::DPI::ScaleX(100));
  EXPECT_EQ(125, Util::Veld::DPI::ScaleY(100));
  {
    CDPIScaleIgnoreHelper outer;
    {
      CDPIScaleIgnoreHelper inner;
      EXPECT_EQ(100, Util::Veld::DPI::ScaleX(100));
    }
    // The outer scope still holds after the inner one has ended. If the inner scope simply
    // switched scaling back on, this would give 125.
    EXPECT_EQ(100, Util::Veld::DPI::ScaleY(100));
  }
  EXPECT_EQ(150, Util::Veld::DPI::ScaleX(100));
  // The setting is static and not bound to this test, so it is put back to 100 percent.
  Util::Veld::DPI::SetDpi(96, 96);
  EXPECT_EQ(100, Util::Veld::DPI::ScaleX(100));
}

}  // namespace

namespace {

// A PNG's first bytes: signature and a header chunk of the given size.
std::string PngHead(uint32_t width, uint32_t height, size_t total = 64) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // PNG stores numbers with the highest byte first, so 13 becomes the bytes 0, 0, 0, 13.
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  };
  // The length counts only the chunk's data: 4 bytes of width, 4 of height and the 5 bytes added
  // last.
  put32(13);
  bytes += "IHDR";
  put32(width);
  put32(height);
  // The explicit length keeps the three zero bytes. Without it the string would end at the first
  // of them.
  bytes += std::string("\x08\x06\x00\x00\x00", 5);
  // Pads with zeros up to total. Taking the larger size means that a small total never cuts the 29
  // bytes written so far.
  bytes.resize(std::max(bytes.size(), total), '\0');
  return bytes;
}

TEST_F(ObjectsTest, APictureFromBytesTakesOnlyABoundedPngAndLivesWithItsObject) {
  std::string notPng = PngHead(10, 10);
  notPng[1] = 'X';
  std::string badChunk = PngHead(10, 10);
  // Byte 12 is the first letter of the chunk's name, after 8 bytes of signature and 4 of length,
  // so "IHDR" becomes "JHDR".
  badChunk[12] = 'J';
  // The cases sit on both sides of each limit. 4u << 20 is 4194304 bytes, which is still accepted,
  // while one byte more is refused. The cut case keeps 12 bytes, so it ends just before the
  // chunk's name.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"empty", std::string(), false},
      {"cut after the signature", PngHead(10, 10).substr(0, 12), false},
      {"another signature", notPng, false},
      {"no header chunk first", badChunk, false},
      {"zero width", PngHead(0, 10), false},
      {"a side too large", PngHead(10, 100000), false},
      {"over 4 MiB", PngHead(10, 10, (4u << 20) + 1), false},
      {"a small picture", PngHead(120, 120), true},
      {"exactly 4 MiB", PngHead(10, 10, 4u << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CZentComPtr<IVeldPicture> picture;
    ASSERT_EQ(S_OK, Util::Veld::CreateObject(veld::ClsidPicture(), &picture));
    const HRESULT hr = picture->LoadFromBytes(
        reinterpret_cast<const BYTE*>(c.bytes.data()), static_cast<DWORD>(c.bytes.size()));
    EXPECT_EQ(c.accepted ? S_OK : E_INVALIDARG, hr);
    // BOOL is an integer type, so it is turned into a bool before the comparison.
    EXPECT_EQ(c.accepted, picture->IsLoaded() != FALSE);
    if (!c.accepted) continue;
    BSTR text = nullptr;
    picture->GetReference(&text);
    // The reference is copied out, so it can still be looked up after the picture has been
    // released.
    const std::wstring reference = veld::TextOf(text);
    SysFreeString(text);
    // Position 0 means that the reference starts with this prefix.
    EXPECT_EQ(0u, reference.find(L"memory:picture/"));
    EXPECT_EQ(c.bytes, veld::PictureBytes(reference));
    // This is the only reference to the picture. Once it is gone, the lookup must find no bytes.
    picture.Release();
    EXPECT_TRUE(veld::PictureBytes(reference).empty());
  }
}

}  // namespace
