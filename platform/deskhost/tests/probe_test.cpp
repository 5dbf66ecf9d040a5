// The probe in one process: a notice dialog runs on the UI loop while a client on another thread
// lists, dumps, draws and answers it; errors, menus, the peer check and oversized lines.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <sstream>
#include <thread>

#include <json/json.h>

#include "TavlenFrontend/SourcePaths.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "TavlenFrontend/tray/DiskTrayMgr.h"
#include "TavlenFrontend/tests/FrontendTestSupport.h"
#include "base/MessageLoop.h"
#include "platform/deskhost/DeskOs.h"
#include "platform/deskhost/DeskProbe.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldScreen.h"
#include "platform/veld/VeldUtil.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentFS.h"
#ifdef TAVLEN_DESK_WITH_QT
#include "platform/veld/qt/VeldQt.h"
#endif

namespace {

using deskhost::CDeskProbe;
using deskhost::CProbeClient;
using VurUrar::CMessageLoop;
using VurUrar::CMessageLoopUI;
using VurUrar::CTask;

// Lets a lambda be posted to the message loop, which takes CTask objects. Run creates it with new,
// hands the raw pointer to PostTask and does not touch it again.
class Step : public CTask {
 public:
  explicit Step(std::function<void()> f) : m_f(std::move(f)) {}
  void Run() override { m_f(); }

 private:
  std::function<void()> m_f;
};

// Empty until SetUpTestSuite fills it, so it must not be read while static objects are being
// initialised.
std::string g_root;

// A test has two halves: a UI step that opens something on the test's own thread, and a client
// that questions the probe from a second thread. What the UI side leaves in m_bag or in a test's
// locals is checked after Run returns, when the loop has ended and the client thread is joined.
class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first: HOME is read on the next line and must already name the temporary directory, or
    // the pictures would land in the user's real home.
    frontendtest::UseTemporaryHome();
    g_root = std::getenv("HOME");
    // Qt reads this variable when its application object is created, so it is set before Run calls
    // Install. The 1 overrides a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    Util::Veld::Initialize();
    const std::string layouts = TAVLEN_FRONTEND_LAYOUTS, theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, Util::Convert::Utf8ToWS(layouts).GetString(),
                      L"platformxtml:");
    FS::AddFileSystem(FS::kFolderFileSystem, Util::Convert::Utf8ToWS(theme).GetString(),
                      L"platformtheme:");
  }
  static void TearDownTestSuite() {
#ifdef TAVLEN_DESK_WITH_QT
    veld::qt::Uninstall();
#endif
  }

  // Runs the UI loop on this thread with the probe serving; `ui` runs as the loop's first task,
  // `client` on its own thread with a connected client; the loop ends when the client is done.
  void Run(std::function<void()> ui, std::function<void(CProbeClient&)> client,
           std::function<void(CDeskProbe&)> configure = nullptr) {
    // Shared, because the probe is given the loop too and the client thread posts the quit task to
    // it.
    auto loop = std::make_shared<CMessageLoopUI>();
#ifdef TAVLEN_DESK_WITH_QT
    veld::qt::Install();
#endif
    // Has to exist before the UI step runs, since ShowNotice reaches it through GetSingletonPtr.
    // Each Run makes its own.
    VurUrar::GUI::CDiskViewMgr mgr;
    CDeskProbe probe(loop);
    // Before Start, so that a changed peer check already holds for the first connection.
    if (configure) configure(probe);
    // Stands before the thread is created: a failed ASSERT returns from Run, and destroying a
    // std::thread that was not joined would terminate the whole test program. It also means the
    // socket is being served when the client connects.
    ASSERT_TRUE(probe.Start(m_path));
    std::thread thread([&] {
      CProbeClient c;
      // EXPECT, not ASSERT: a failed ASSERT would leave the thread's lambda before the quit task
      // is posted, and loop->Run() would not return.
      EXPECT_TRUE(c.Connect(m_path));
      client(c);
      // Reached even when an ASSERT inside a test's client fails, because that returns from the
      // client function alone.
      loop->PostTask(new CMessageLoop::QuitTask, 0);
    });
    // The client thread is already running here, so its first request can arrive before this step
    // has opened anything; hence AskUntilNot in the tests.
    loop->PostTask(new Step(ui), 0);
    loop->Run();
    // The thread uses loop, client and m_path by reference, so it must finish before Run returns.
    thread.join();
    probe.Stop();
  }

  // Shows the notice dialog with a tip; returns once it closed, its answers in m_bag.
  std::function<void()> ShowNotice(const wchar_t* tip) {
    // Captures the pointer and not the text, so the tip must outlive the call to Run; the tests
    // pass string literals.
    return [this, tip] {
      // A new bag for each notice, so that the results read after Run come from this dialog and
      // not from an earlier one.
      m_bag.Attach(Util::Data::CreateZentData());
      m_bag->PutString(L"NotifyViewTips", tip);
      m_bag->PutString(L"NotifyViewCheck", L"FALSE");
      m_bag->PutString(L"NotifyViewCheckTips", L"不再提示");
      VurUrar::GUI::CDiskViewMgr::GetSingletonPtr()->ShowView(L"VurUrarMain@notifyView", 1,
                                                              nullptr, m_bag.p());
    };
  }

  // Set when the fixture is constructed, which gtest does after SetUpTestSuite, so the environment
  // is already the test's own. A test that calls Run twice uses the same path again once the first
  // probe has stopped.
  const std::string m_path = deskhost::ProbeSocketPath();
  CZentComPtr<IZentData> m_bag;
};

// Asks until the answer is not `unwanted` (the dialog shows on the loop's first turns).
std::string AskUntilNot(CProbeClient& c, const std::string& line, const std::string& unwanted) {
  std::string answer;
  // Limited by the number of requests, not by time, and there is no pause between them. After 1000
  // unwanted answers the last one is returned as it is, so the caller's own expectation fails and
  // shows it. An empty answer from a closed connection also ends the loop, as it differs from the
  // unwanted one.
  for (int i = 0; i < 1000 && (answer = c.Request(line)) == unwanted; ++i) {
  }
  return answer;
}

TEST_F(ProbeTest, AClientListsDumpsDrawsAndAnswersTheNoticeDialog) {
  const char* keep = std::getenv("TAVLEN_TEST_PNG_DIR");  // to look at the picture
  const std::string png = (keep ? std::string(keep) : g_root) + "/notice.png";
  Run(ShowNotice(L"在当前电脑上无法启动同步功能,请尝试重新打开软件或安装最新的Tavlen同步助手。"),
      [&](CProbeClient& c) {
        EXPECT_EQ("ok [{\"id\":\"VurUrarMain@notifyView\",\"visible\":true}]",
                  AskUntilNot(c, "views", "ok []"));
        const std::string dump = c.Request("dump VurUrarMain@notifyView");
        EXPECT_EQ(0u, dump.find("ok [{"));
        EXPECT_NE(std::string::npos, dump.find("\"kind\":\"window\",\"name\":\"MessageWnd\""));
        EXPECT_NE(std::string::npos, dump.find("\"name\":\"WndTips\""));
        EXPECT_NE(std::string::npos, dump.find("无法启动同步功能"));
        // Two layers of escaping: the four backslashes in this literal are two in the JSON text,
        // which stand for a single one in the image's name.
        EXPECT_NE(std::string::npos, dump.find("\"image\":\"platformtheme:Dialog\\\\s_ic_warn.png\""));
#ifdef TAVLEN_DESK_WITH_QT
        EXPECT_EQ("ok " + png, c.Request("png VurUrarMain@notifyView " + png));
        struct stat st {};
        ASSERT_EQ(0, stat(png.c_str(), &st));
        // The mask drops the file type bits and leaves the permissions: the picture may be read
        // and written by its owner only.
        EXPECT_EQ(0600u, st.st_mode & 0777);
        EXPECT_GT(st.st_size, 1000);
#endif
        // The bag started with the box at FALSE, so the 1 expected in NotifyViewCheckRst after Run
        // can only come from this request.
        EXPECT_EQ("ok", c.Request("check VurUrarMain@notifyView WarningCbx 1"));
        EXPECT_EQ("ok", c.Request("click VurUrarMain@notifyView OKBtn"));
        // After the click the view may still be listed for a moment as not visible; that answer is
        // skipped until the list is empty.
        EXPECT_EQ("ok []", AskUntilNot(c, "views",
                                      "ok [{\"id\":\"VurUrarMain@notifyView\",\"visible\":false}]"));
      });
  EXPECT_EQ(1, m_bag->GetIntOr(L"NotifyViewOKRst"));
  EXPECT_EQ(1, m_bag->GetIntOr(L"NotifyViewCheckRst"));
  struct stat st {};
  EXPECT_NE(0, stat(m_path.c_str(), &st)) << "the socket goes with the probe";
}

// A window's entry of the dump says where the window is on the screen and the available area of
// the screen it belongs to; a centred dialog lies inside that area.
TEST_F(ProbeTest, TheDumpGivesAWindowsPlaceOnTheScreenAndTheScreensAvailableArea) {
  Run(ShowNotice(L"无法启动同步功能"), [&](CProbeClient& c) {
    AskUntilNot(c, "views", "ok []");
    const std::string dump = c.Request("dump VurUrarMain@notifyView");
    ASSERT_EQ(0u, dump.find("ok ["));
    Json::Value elements;
    Json::CharReaderBuilder builder;
    std::string errors;
    // Drops the three characters "ok " so that the parser starts at the bracket of the array.
    std::istringstream in(dump.substr(3));
    ASSERT_TRUE(Json::parseFromStream(builder, in, &elements, &errors)) << errors;
    ASSERT_TRUE(elements.isArray() && !elements.empty());
    const Json::Value& window = elements[0];
    EXPECT_EQ("window", window["kind"].asString());
    ASSERT_TRUE(window["screenRect"].isArray() && window["screenRect"].size() == 4u) << dump;
    ASSERT_TRUE(window["available"].isArray() && window["available"].size() == 4u) << dump;
    const Json::Value& at = window["screenRect"];
    const Json::Value& area = window["available"];
    // The rectangles are left, top, right, bottom: the first two must not lie before the area's,
    // the last two not beyond them.
    EXPECT_GE(at[0].asInt(), area[0].asInt());
    EXPECT_GE(at[1].asInt(), area[1].asInt());
    EXPECT_LE(at[2].asInt(), area[2].asInt());
    EXPECT_LE(at[3].asInt(), area[3].asInt());
    // An empty rectangle could pass the four checks above; a real width rules that out.
    EXPECT_GT(at[2].asInt() - at[0].asInt(), 100);
#ifdef TAVLEN_DESK_WITH_QT
    // Drawn offscreen: the platform's screen, whatever its size.
    const RECT primary = veld::Screens().front().available;
    EXPECT_EQ(primary.right, area[2].asInt());
    EXPECT_EQ(primary.bottom, area[3].asInt());
#endif
    // Other elements give no screen fields.
    EXPECT_FALSE(elements[1].isMember("available"));
    // Dragged by its user, the window is where it was put.
    const int width = at[2].asInt() - at[0].asInt();
    EXPECT_EQ("ok", c.Request("move VurUrarMain@notifyView 40 30"));
    std::istringstream moved(c.Request("dump VurUrarMain@notifyView").substr(3));
    // Parsing into elements again replaces its contents, so window, at and area, which refer into
    // it, must not be used from here on. The width was copied out as a number beforehand.
    ASSERT_TRUE(Json::parseFromStream(builder, moved, &elements, &errors)) << errors;
    EXPECT_EQ(40, elements[0]["screenRect"][0].asInt());
    EXPECT_EQ(30, elements[0]["screenRect"][1].asInt());
    // A move shifts both edges alike: the left edge is now 40, and right minus left is what it
    // was.
    EXPECT_EQ(width, elements[0]["screenRect"][2].asInt() - elements[0]["screenRect"][0].asInt());
    EXPECT_EQ("ok", c.Request("click VurUrarMain@notifyView OKBtn"));
  });
}

TEST_F(ProbeTest, BadRequestsAreAnsweredWithErrors) {
  Run(ShowNotice(L"x"), [&](CProbeClient& c) {
    AskUntilNot(c, "views", "ok []");
    // The cases run with a notice open, so that the checks behind the view lookup are reached too:
    // a missing element, an element of the wrong kind, a bad value. 123456 gets the same answer as
    // "ten", so a number can also be refused for its size, and the two words after "type" are no
    // usage error.
    const struct {
      const char* request;
      const char* answer;
    } cases[] = {
        {"", "error empty request"},
        {"explode", "error unknown verb explode"},
        {"dump Nope@notifyView", "error no view Nope@notifyView"},
        {"dump", "error usage: dump <view-id>"},
        {"click VurUrarMain@notifyView Missing", "error no element Missing in VurUrarMain@notifyView"},
        {"click VurUrarMain@notifyView", "error usage: click <view-id> <element>"},
        {"context VurUrarMain@notifyView", "error usage: context <view-id> <element>"},
        {"check VurUrarMain@notifyView OKBtn 1", "error OKBtn is no check box"},
        {"check VurUrarMain@notifyView WarningCbx 2", "error check takes 0 or 1"},
        {"type VurUrarMain@notifyView OKBtn hello there", "error OKBtn is no edit"},
        {"key VurUrarMain@notifyView OKBtn F13", "error unknown key F13"},
        {"tray", "error no tray icon"},
        {"tray-click left", "error no tray icon"},
        {"menu", "error no menu is open"},
        {"choose 3", "error no menu is open"},
        {"png VurUrarMain@notifyView relative.png", "error the file must be an absolute path ending in .png"},
        {"png VurUrarMain@notifyView /tmp/x.txt", "error the file must be an absolute path ending in .png"},
        {"move VurUrarMain@notifyView 10", "error usage: move <view-id> <x> <y>"},
        {"move VurUrarMain@notifyView ten 10", "error x and y are whole numbers"},
        {"move VurUrarMain@notifyView 10 -", "error x and y are whole numbers"},
        {"move VurUrarMain@notifyView 123456 10", "error x and y are whole numbers"},
        {"move Nope@notifyView 1 1", "error no view Nope@notifyView"},
    };
    // All cases share one connection: an error answer leaves it open, unlike a line that is too
    // long.
    for (const auto& k : cases) EXPECT_EQ(k.answer, c.Request(k.request)) << k.request;
    EXPECT_EQ("ok", c.Request("key VurUrarMain@notifyView OKBtn enter"));
    // Closes the notice, so that ShowView returns on the UI thread and the loop can go on to its
    // quit task.
    EXPECT_EQ("ok", c.Request("click VurUrarMain@notifyView OKBtn"));
  });
}

TEST_F(ProbeTest, TheTrayIsReadAndClickedAndItsMenuListed) {
  // Declared outside Run because the step that creates it ends at once, while the icon has to last
  // as long as the client asks about it.
  std::unique_ptr<VurUrar::GUI::CYomoSyncTrayMgr> tray;
  Run([&] { tray.reset(new VurUrar::GUI::CYomoSyncTrayMgr); },
      [&](CProbeClient& c) {
        const std::string state = AskUntilNot(c, "tray", "error no tray icon");
        EXPECT_NE(std::string::npos, state.find("\"type\":8")) << state;
        EXPECT_NE(std::string::npos, state.find("\"icon\":220")) << state;
        EXPECT_NE(std::string::npos, state.find("\"forced\":false")) << state;
        EXPECT_EQ("error tray-click takes left, right or balloon", c.Request("tray-click middle"));
        EXPECT_EQ("ok", c.Request("tray-click right 5 600"));
        // The click may be answered before the menu is listed, so this asks again until it is.
        const std::string menu = AskUntilNot(c, "menu", "error no menu is open");
        EXPECT_NE(std::string::npos, menu.find("MenuItemLogin")) << menu;
        EXPECT_NE(std::string::npos, menu.find("MenuItemQuit")) << menu;
        EXPECT_EQ("ok", c.Request("tray-click balloon"));
      });
  tray.reset();
}

TEST_F(ProbeTest, TheOpenMenuIsListedAndChosen) {
  CZentComPtr<IVeldMenu> menu;
  UINT chosen = 0;
  // Lives on the test's stack, so AddRef and Release return fixed numbers and delete nothing. It
  // is declared before Run because the menu calls it while the loop turns.
  struct Listener : IVeldEventListener {
    explicit Listener(UINT* chosen) : chosen(chosen) {}
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // Does not look at the event's number, since it is registered for kMenuItemChosen alone. nID
    // carries the id that AppendItem was given.
    HRESULT OnEvent(IUnknown*, UINT, IZentData* data) override {
      *chosen = static_cast<UINT>(data->GetIntOr(L"nID"));
      return S_OK;
    }
    UINT* chosen;
  } listener(&chosen);
  Run(
      [&] {
        Util::Veld::CreateObject(veld::ClsidMenu(), &menu);
        CZentComPtr<IVeldMenuItem> item;
        menu->AppendItem(L"", L"打开同步文件夹", 7, &item);
        // item stands for the entry appended last, so the calls that name or disable an entry must
        // follow its own AppendItem.
        item->SetName(L"OpenFolder");
        menu->AppendItem(L"", L"退出", 9, &item);
        item->SetName(L"Quit");
        // Disabled so that the client can see a choice refused.
        item->SetEnabled(FALSE);
        CZentComPtr<IVeldEventSupporter> events;
        menu->QueryInterface(__uuidof(IVeldEventSupporter), reinterpret_cast<void**>(&events));
        // Added before Popup, so that no choice can come before the listener is in place.
        events->AddEventListener(VeldEvent::kMenuItemChosen, &listener);
        menu->Popup(10, 10);
      },
      [&](CProbeClient& c) {
        const std::string answer = AskUntilNot(c, "menu", "error no menu is open");
        ASSERT_EQ(0u, answer.rfind("ok ", 0)) << answer;
        Json::Value items;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ASSERT_TRUE(reader->parse(answer.data() + 3, answer.data() + answer.size(), &items, nullptr));
        // An ASSERT, as the checks below index both entries.
        ASSERT_EQ(2u, items.size()) << answer;
        EXPECT_EQ("OpenFolder", items[0]["name"].asString());
        EXPECT_EQ(7u, items[0]["id"].asUInt());
        EXPECT_EQ("打开同步文件夹", items[0]["text"].asString());
        EXPECT_TRUE(items[0]["enabled"].asBool());
        EXPECT_EQ("Quit", items[1]["name"].asString());
        EXPECT_EQ(9u, items[1]["id"].asUInt());
        EXPECT_EQ("退出", items[1]["text"].asString());
        EXPECT_FALSE(items[1]["enabled"].asBool());
        // Drawn, each item says where it shows: the first at the point the menu opened at, the
        // next below it.
        if (items[0].isMember("screenRect")) {
          EXPECT_EQ(10, items[0]["screenRect"][0].asInt()) << answer;
          EXPECT_EQ(10, items[0]["screenRect"][1].asInt()) << answer;
          // The bottom of the first item equals the top of the second: the rows touch without a
          // gap.
          EXPECT_EQ(items[0]["screenRect"][3].asInt(), items[1]["screenRect"][1].asInt()) << answer;
        }
        // choose takes a name or an id. Both refusals, the disabled Quit and the id 8 between the
        // existing 7 and 9, leave the menu open, or the choice of OpenFolder would fail.
        EXPECT_EQ("error item Quit is disabled", c.Request("choose Quit"));
        EXPECT_EQ("error no item 8", c.Request("choose 8"));
        EXPECT_EQ("ok", c.Request("choose OpenFolder"));
        EXPECT_EQ("error no menu is open", c.Request("menu"));
      });
  // The id of OpenFolder. 0 would mean that the listener was not called, 9 that the disabled item
  // was chosen.
  EXPECT_EQ(7u, chosen);
}

TEST_F(ProbeTest, PeersThatFailTheCheckAndOversizedLinesAreCutOff) {
  Run([] {},
      [&](CProbeClient& c) {
        // Run still expects Connect to succeed for a refused peer; the refusal shows at the first
        // request, which comes back empty.
        EXPECT_EQ("", c.Request("views", 5000)) << "closed without an answer";
      },
      [](CDeskProbe& probe) {
        probe.SetPeerCheck([](const VurUrar::ipcsock::PeerCred&) { return false; });
      });
  // A second probe on the same path, now with the peer check it has by default, which accepts a
  // client from this very process.
  Run([] {}, [&](CProbeClient& c) {
    struct stat st {};
    ASSERT_EQ(0, stat(m_path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ("ok []", c.Request("views"));
    // The client gets this one answer before the connection is closed, so the next request on it
    // returns an empty string.
    EXPECT_EQ("error request line too long",
              c.Request(std::string(CDeskProbe::kMaxLine + 10, 'x')));
    EXPECT_EQ("", c.Request("views")) << "the connection is closed";
    // A new connection is served as usual: the long line cost only the connection it came on, not
    // the probe.
    CProbeClient again;
    ASSERT_TRUE(again.Connect(m_path));
    EXPECT_EQ("ok []", again.Request("views"));
  });
}

}  // namespace
