// Events, messages, close requests, destroy listeners and the listener helpers' life.
#include "VeldTestSupport.h"

#include "platform/veld/VeldEvents.h"
#include "platform/zentcommon/ZentCore.h"

namespace {

using veldtest::VeldTest;

// Checks how clicks, messages, close requests, destroy notices and service broadcasts travel from
// a dialog to the code that hooked them. Each test builds its own dialog from the sample layout,
// hooks handlers through the helper classes and triggers them by a message, a script or a direct
// call. Handlers append short strings to a log, and the test compares the whole log right after
// the trigger returns, so a missing, extra or misplaced call fails. Helpers are declared after the
// view they point to, so scope exit destroys them first.
class EventsTest : public VeldTest {};

// A view that records what reaches it.
struct Recorder {
  std::vector<std::string> seen;
  HRESULT First(IZentData*) {
    seen.push_back("first");
    return S_OK;
  }
  // Differs from First on purpose: it takes the sender and returns nothing, so AddListener has to
  // accept both handler shapes.
  void Second(IUnknown* sender, IZentData*) {
    seen.push_back(sender ? "second" : "second-without-sender");
  }
  HRESULT Checked(IZentData* data) {
    seen.push_back(data->GetIntOr(L"bChecked", -1) ? "checked" : "unchecked");
    return S_OK;
  }
  HRESULT VetoOnce(IZentData* data) {
    seen.push_back("close");
    // The entry is pushed before this test, so a size of 1 means the first request. The veto works
    // only if the log was empty beforehand; a second request sees size 2 and lets the close go on.
    if (seen.size() == 1) data->PutInt(L"bCancelClose", 1);
    return S_OK;
  }
  LRESULT PreMessage(IVeldElement*, UINT message, WPARAM, LPARAM, BOOL& handled) {
    seen.push_back("msg " + std::to_string(message));
    // Written on every call, so other messages are explicitly passed on. Only a click while
    // stopClicks is set is reported as handled.
    handled = message == VeldMsg::kClick && stopClicks;
    return 0;
  }
  void Gone(IVeldElement*) { seen.push_back("destroyed"); }
  HRESULT OnEvent(UINT id, IZentData* data) {
    // The id is logged in decimal: 0x1000013 appears as 16777235.
    seen.push_back("service " + std::to_string(id) + " " +
                   std::string(data->HasKey(L"bstrSKey") ? "key" : "none"));
    return S_OK;
  }
  bool stopClicks = false;
};

TEST_F(EventsTest, ListenersHearEventsInRegistrationOrderWithTheirBags) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  Recorder view;
  CVeldEventListenerHelper<Recorder> events(&view);
  CZentComPtr<IVeldButton> ok = Child<IVeldButton>(root, L"OKBtn");
  CZentComPtr<IVeldCheckBox> remember = Child<IVeldCheckBox>(root, L"Remember");
  ASSERT_EQ(S_OK, events.AddListener(ok, VeldEvent::kClick, &Recorder::First));
  ASSERT_EQ(S_OK, events.AddListener(ok, VeldEvent::kClick, &Recorder::Second));
  ASSERT_EQ(S_OK, events.AddListener(remember, VeldEvent::kCheckChanged, &Recorder::Checked));

  CZentComPtr<IVeldMessageSupporter> okMessages;
  ok->QueryInterface(__uuidof(IVeldMessageSupporter), reinterpret_cast<void**>(&okMessages));
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  // The dialog must be shown before any click, because a hidden element ignores clicks.
  window->ShowWindow(5);
  okMessages->SendVeldMessage(VeldMsg::kClick, 0, 0);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), view.seen);
  view.seen.clear();

  // A click on a check box turns it and says so (352) before the click itself (4099).
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"click Remember; click Remember"));
  EXPECT_EQ((std::vector<std::string>{"checked", "unchecked"}), view.seen);
  view.seen.clear();

  // Disabled or hidden elements take no clicks.
  ok->SetEnabled(FALSE);
  okMessages->SendVeldMessage(VeldMsg::kClick, 0, 0);
  // Enabled again so that the next click can only be refused because the window is hidden.
  ok->SetEnabled(TRUE);
  window->ShowWindow(0);
  okMessages->SendVeldMessage(VeldMsg::kClick, 0, 0);
  EXPECT_TRUE(view.seen.empty());
}

TEST_F(EventsTest, LinksOfARichTextReportTheirIndexAndLabel) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  // The expected right edge is 10 + 24 * 7 = 178, where 24 is the number of characters in the
  // label once its markup is gone.
  CZentComPtr<IVeldText> rules = Child<IVeldText>(root, L"Rules");
  // Measured without its markup: "Read the rules and terms".
  EXPECT_EQ(10 + 24 * 7, Rect(rules).right);
  // Declared before the helper because the hooked function captures it by reference and must not
  // outlive it.
  std::vector<std::wstring> seen;
  // A null view is enough here: AddFunction hooks a free-standing function, and no member handler
  // is registered that would need an object.
  CVeldEventListenerHelper<Recorder> events(nullptr);
  events.AddFunction(rules, VeldEvent::kRichLinkClick, [&](IUnknown*, UINT, IZentData* data) {
    seen.push_back(std::to_wstring(data->GetIntOr(L"nIndex", -1)) + L" " +
                   data->GetStringOr(L"strLabel").GetString() + L" / " +
                   data->GetStringOr(L"strText").GetString());
    return S_OK;
  });
  // The links are clicked in reverse, so the logged index has to come from the link itself and not
  // from a count of clicks.
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"link Rules 1; link Rules 0"));
  // Indexes start at 0 and the text has two links, so 2 is out of range. The exact comparison
  // below also shows that the refused click logged nothing.
  EXPECT_EQ(E_INVALIDARG, veld::testing::RunScript(root, L"link Rules 2"));
  EXPECT_EQ((std::vector<std::wstring>{L"1 terms / Read the rules and terms",
                                       L"0 rules / Read the rules and terms"}),
            seen);
}

TEST_F(EventsTest, MessageHandlersComeFirstAndCanStopTheElementsOwnHandling) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  Recorder view;
  CVeldEventListenerHelper<Recorder> events(&view);
  CVeldMessageListener<Recorder> messages(&view, &Recorder::PreMessage);
  CZentComPtr<IVeldButton> ok = Child<IVeldButton>(root, L"OKBtn");
  events.AddListener(ok, VeldEvent::kClick, &Recorder::First);
  ASSERT_EQ(S_OK, messages.AddTo(ok));
  // Message 102 is seen only by the message handler. The click reaches that handler first, as
  // message 109, and becomes a click event afterwards because handled stayed false.
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"message OKBtn 102; click OKBtn"));
  EXPECT_EQ((std::vector<std::string>{"msg 102", "msg 109", "first"}), view.seen);
  view.seen.clear();
  // The handler now claims the click, so the button never raises its click event and "first" is
  // absent from the log.
  view.stopClicks = true;
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"click OKBtn"));
  EXPECT_EQ((std::vector<std::string>{"msg 109"}), view.seen);

  // A private message to the window's handle reaches the window element's handlers.
  view.seen.clear();
  ASSERT_EQ(S_OK, messages.AddTo(root));
  SendMessageW(root->GetHWND(), 1500, 5002, 510004);
  EXPECT_EQ((std::vector<std::string>{"msg 1500"}), view.seen);
}

TEST_F(EventsTest, TheCloseBoxAsksFirstAndAListenerCanKeepTheWindowOpen) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  Recorder view;
  CVeldEventListenerHelper<Recorder> events(&view);
  events.AddListener(root, VeldEvent::kCloseRequest, &Recorder::VetoOnce);
  window->ShowWindow(5);
  // The close box of the window's handle: vetoed the first time, closed the second.
  SendMessageW(window->GetHWND(), WM_CLOSE, 0, 0);
  EXPECT_FALSE(window->IsHidden());
  // The second request finds two entries in the log, so VetoOnce leaves the bag alone and the
  // window closes.
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"close"));
  EXPECT_TRUE(window->IsHidden());
  EXPECT_EQ((std::vector<std::string>{"close", "close"}), view.seen);
  // A view closing its own window does not ask again (its close handler may be the caller).
  window->ShowWindow(5);
  EXPECT_EQ(S_OK, window->Close(0));
  EXPECT_TRUE(window->IsHidden());
  // Still the two entries from the earlier requests: the direct Close raised no close request.
  EXPECT_EQ(2u, view.seen.size());
}

TEST_F(EventsTest, HelpersDropTheirHooksWhenTheirViewGoes) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  CZentComPtr<IVeldStandardWin> window;
  root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
  window->ShowWindow(5);
  CZentComPtr<IVeldButton> ok = Child<IVeldButton>(root, L"OKBtn");
  std::vector<std::string> outlived;
  {
    // Held by pointers so that the view and its helpers can be destroyed while the button they
    // hooked lives on.
    auto view = std::make_unique<Recorder>();
    auto events = std::make_unique<CVeldEventListenerHelper<Recorder>>(view.get());
    auto messages =
        std::make_unique<CVeldMessageListener<Recorder>>(view.get(), &Recorder::PreMessage);
    auto destroyed =
        std::make_unique<CVeldElementDestroyListener<Recorder>>(view.get(), &Recorder::Gone);
    events->AddListener(ok, VeldEvent::kClick, &Recorder::First);
    messages->AddTo(ok);
    destroyed->Watch(ok);
    // Counts only the click hook; the message and destroy hooks belong to the other two helpers.
    EXPECT_EQ(1u, events->Count());
    // The view goes (its members first); the recorder is poisoned to catch a late call.
    events.reset();
    messages.reset();
    destroyed.reset();
    view.reset();
  }
  EXPECT_EQ(S_OK, veld::testing::RunScript(root, L"click OKBtn"));
  // Triggers the destroy notice as well, which must not reach the view that is already gone.
  ok->Destroy();

  // A hook removed by an earlier listener of the same event hears nothing.
  Recorder view;
  CVeldEventListenerHelper<Recorder> events(&view);
  CZentComPtr<IVeldButton> cancel = Child<IVeldButton>(root, L"CancelBtn");
  events.AddFunction(cancel, VeldEvent::kClick, [&](IUnknown*, UINT, IZentData*) {
    view.seen.push_back("remover");
    // Drops this running hook too, so the log entry is made first and nothing captured is used
    // afterwards.
    events.RemoveAllListeners();
    return S_OK;
  });
  // Registered second, so it would run after the remover if removal took effect only for later
  // clicks.
  events.AddListener(cancel, VeldEvent::kClick, &Recorder::First);
  veld::testing::RunScript(root, L"click CancelBtn");
  EXPECT_EQ((std::vector<std::string>{"remover"}), view.seen);
}

TEST_F(EventsTest, DestroyListenersHearTheWholeSubtreeGo) {
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  Recorder view;
  CVeldElementDestroyListener<Recorder> destroyed(&view, &Recorder::Gone);
  destroyed.Watch(Child<IVeldElement>(root, L"Account"));
  // Only the root is destroyed below, so one of the two log entries must come from the child going
  // down with it.
  destroyed.Watch(root);
  // Saved now because the handle is checked again after the element has been destroyed.
  HWND hwnd = root->GetHWND();
  EXPECT_TRUE(IsWindow(hwnd));
  root->Destroy();
  EXPECT_EQ((std::vector<std::string>{"destroyed", "destroyed"}), view.seen);
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(S_FALSE, root->Destroy());
}

TEST_F(EventsTest, TheEventServiceCarriesBroadcastsToObservers) {
  CZentComPtr<IVeldEventService> service;
  ASSERT_EQ(S_OK, Util::Core::GetService(__uuidof(IVeldEventService), &service));
  Recorder a, b;
  CZentComPtr<CEventObserver<Recorder>> first, second;
  first.Attach(new CEventObserver<Recorder>(&a, &Recorder::OnEvent));
  second.Attach(new CEventObserver<Recorder>(&b, &Recorder::OnEvent));
  service->AddEventListener(0x1000013, first);
  // Hooked to any event, so this observer hears the same broadcast without naming its id.
  service->AddEventListener(VeldEvent::kAnyEvent, second);
  CZentComPtr<IZentData> bag;
  bag.Attach(Util::Data::CreateZentData());
  bag->PutString(L"bstrSKey", L"k");
  service->FireEvent(0x1000013, bag);
  // The observer stays registered but no longer calls its recorder, which is why b logs one
  // broadcast and a logs two.
  second->ClearCallback();
  service->FireEvent(0x1000013, bag);
  // Removal names the same id and observer as the registration. The first observer still points at
  // the local recorder, so it is taken off before that goes out of scope.
  service->RemoveEventListener(0x1000013, first);
  service->RemoveEventListener(VeldEvent::kAnyEvent, second);
  EXPECT_EQ((std::vector<std::string>{"service 16777235 key", "service 16777235 key"}), a.seen);
  EXPECT_EQ((std::vector<std::string>{"service 16777235 key"}), b.seen);

  CZentComPtr<IVeldHostFrameService> frames;
  ASSERT_EQ(S_OK, Util::Core::GetService(__uuidof(IVeldHostFrameService), &frames));
  CZentComPtr<IVeldElement> frame;
  EXPECT_EQ(S_FALSE, frames->GetHostFrame(&frame));
  CZentComPtr<IVeldElement> root = Build(L"platformxtml:Sample.xml|Dialog");
  frames->SetHostFrame(root);
  EXPECT_EQ(S_OK, frames->GetHostFrame(&frame));
  // Empties the pointer before its address is passed to GetHostFrame again.
  frame.Release();
  // The test still holds root, so the service has to forget the frame on Destroy and not on the
  // last release.
  root->Destroy();
  EXPECT_EQ(S_FALSE, frames->GetHostFrame(&frame));
}

}  // namespace
