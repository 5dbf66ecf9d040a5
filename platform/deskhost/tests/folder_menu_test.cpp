// 更换目录 in the menu of the main window's local-folder panel (本地同步目录), as a person uses it
// on an X display with real pointer and key events (xdotool): a right click on the panel opens
// the menu at the pointer, a click on the entry opens the desktop's folder picker, which is
// cancelled, answered with a folder inside another sync's folder (refused with one 确认), or
// with a sound folder.  The application runs on after each, and the folder it keeps is the one
// its daemon syncs.  While the picker is open, the tray icon still opens its panel and 退出 there
// ends the application.  Pictures of the menu, the picker and the notice go to
// <build>/platform/folder_menu/.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <sstream>

#include "base/DiskUtilString.h"
#include "common/SyncFolderList.h"
#include "common/SyncPathRegistry.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/deskhost/tests/HostSession.h"

namespace {

using namespace hostsession;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

const char kNotice[] = "VurUrarMain@notifyView";
const char kQuitConfirm[] = "MainFrameClose@notifyView";
const char kPickerTitle[] = "选择本地同步目录";

std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

Json::Value Parse(const std::string& answer) {
  Json::Value v;
  if (answer.rfind("ok ", 0) != 0) return v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  const std::string body = answer.substr(3);
  reader->parse(body.data(), body.data() + body.size(), &v, nullptr);
  return v;
}

struct Point {
  int x, y;
};
Point Middle(const Json::Value& rect) {
  return {(rect[0].asInt() + rect[2].asInt()) / 2, (rect[1].asInt() + rect[3].asInt()) / 2};
}

class FolderMenuTest : public HostSessionTest {
 protected:
  void SetUp() override {
    HostSessionTest::SetUp();
    m_xdotool = OnPath("xdotool");
    const std::string xvfb = OnPath("Xvfb");
    if (xvfb.empty() || m_xdotool.empty())
      GTEST_SKIP() << "no Xvfb or xdotool: no X display to click on";
    ASSERT_NO_FATAL_FAILURE(StartDisplay(xvfb));
    const std::string trayer = OnPath("trayer");
    if (!trayer.empty()) {
      const pid_t tray = daemon_test::Spawn({trayer, "--edge", "top", "--align", "right",
                                             "--widthtype", "request", "--height", "24"},
                                            m_instance->Env(), m_root + "/trayer.out");
      ASSERT_GT(tray, 0);
      m_helpers.push_back(tray);
    }
    const char* bin = getenv("TAVLEN_TEST_BINARY_DIR");
    m_pictures = fs::absolute(std::string(bin ? bin : ".") + "/folder_menu").string();
    fs::create_directories(m_pictures);
  }
  void TearDown() override {
    HostSessionTest::TearDown();
    for (pid_t pid : m_helpers) {
      kill(pid, SIGTERM);
      daemon_test::WaitExit(pid);
    }
  }

  // Xvfb on a display number of its own choice, written once it takes clients.
  void StartDisplay(const std::string& xvfb) {
    int out = -1;
    const pid_t server = daemon_test::Spawn(
        {xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
        m_instance->Env(), m_root + "/xvfb.out", &out);
    ASSERT_GT(server, 0);
    m_helpers.push_back(server);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p = {out, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char c[16];
      const ssize_t n = read(out, c, sizeof c);
      if (n <= 0) break;
      number.append(c, static_cast<size_t>(n));
    }
    close(out);
    ASSERT_NE(std::string::npos, number.find('\n')) << daemon_test::ReadFile(m_root + "/xvfb.out");
    m_instance->extraEnv["DISPLAY"] = ":" + number.substr(0, number.find('\n'));
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
  }

  // The host on the X display (no offscreen platform), under its probe.
  void StartHostOnDisplay() {
    std::vector<std::string> env = m_instance->Env();
    env.push_back("TAVLEN_UI_PROBE=1");
    const mode_t mask = umask(022);
    m_host = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_instance->log);
    umask(mask);
    ASSERT_GT(m_host, 0);
  }

  // Signs in on the display, starts the first run with a file in the offered folder and waits
  // until it is synced; the folder.
  void SyncAFirstFile(std::string* folder) {
    ASSERT_NO_FATAL_FAILURE(StartHostOnDisplay());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
    *folder = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
    ASSERT_EQ('/', folder->empty() ? 0 : (*folder)[0]) << ShownTexts(kMain);
    ASSERT_NO_FATAL_FAILURE(StartSyncWithFiles(*folder, 1));
    ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(1));
  }

  // xdotool with its arguments on the display; what it printed, or "" when it failed.
  std::string Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), m_xdotool);
    int out = -1;
    const pid_t pid = daemon_test::Spawn(args, m_instance->Env(), m_root + "/xdotool.out", &out);
    if (pid < 0) return std::string();
    std::string printed;
    char buf[512];
    ssize_t n;
    while ((n = read(out, buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
    close(out);
    return daemon_test::WaitExit(pid, std::chrono::seconds(20)) == 0 ? printed + "\n" : "";
  }
  bool ClickAt(Point at, const std::string& button) {
    return !Xdo({"mousemove", "--sync", std::to_string(at.x), std::to_string(at.y), "click",
                 button})
                .empty();
  }
  // The host runs (neither ended nor crashed) and its UI loop answers.
  bool Running() {
    if (m_host <= 0) return false;
    int status = 0;
    if (waitpid(m_host, &status, WNOHANG) != 0) {
      m_ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      m_host = -1;
      return false;
    }
    return Ask("views").rfind("ok [", 0) == 0;
  }
  std::string Crash() {
    const std::string log = daemon_test::ReadFile(m_instance->log);
    return "tavlendesk ended with " + std::to_string(m_ended) + ":\n" +
           log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  }
  void Picture(const std::string& name) {
    EXPECT_EQ("ok", Ask("screen " + m_pictures + "/" + name + ".png").substr(0, 2));
  }

  // Where an element of a shown window is on the screen.
  Point OnScreen(const std::string& view, const std::string& element) {
    std::map<std::string, Json::Value> dump = Dump(view);
    std::string window;
    for (const auto& e : dump)
      if (e.second["depth"].asInt() == 0) window = e.first;
    const Json::Value& frame = dump[window]["screenRect"];
    const Json::Value& tree = dump[window]["rect"];
    const Point middle = Middle(dump[element]["rect"]);
    return {frame[0].asInt() + middle.x - tree[0].asInt(),
            frame[1].asInt() + middle.y - tree[1].asInt()};
  }

  // A right click on 本地同步目录 opens the menu at the pointer; a click on 更换目录 opens the
  // picker.  `shot` names the picture of the open menu ("" for none).
  void OpenPickerFromTheMenu(const std::string& shot) {
    // The panel shows once a run has ended (a run under way shows its transfers there).
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "SyncCompleteStackPanel"); }))
        << ShownTexts(kMain);
    const Point panel = OnScreen(kMain, "SyncCompleteStackPanel");
    ASSERT_TRUE(ClickAt(panel, "3"));
    Json::Value item;
    ASSERT_TRUE(PollUntil([&] {
      for (const Json::Value& i : Parse(Ask("menu")))
        if (i["text"].asString() == "更换目录" && i.isMember("screenRect")) item = i;
      return !item.isNull();
    }, std::chrono::seconds(20))) << "no menu: " << Ask("menu") << (Running() ? "" : Crash());
    // The menu's first entry starts at the pointer (Qt puts the menu's corner there).
    const Json::Value& r = item["screenRect"];
    EXPECT_LE(std::abs(r[0].asInt() - panel.x), 8) << r << " pointer " << panel.x << "," << panel.y;
    EXPECT_LE(std::abs(r[1].asInt() - panel.y), 8) << r << " pointer " << panel.x << "," << panel.y;
    if (!shot.empty()) Picture(shot);
    ASSERT_TRUE(ClickAt(Middle(r), "1"));
    ASSERT_TRUE(PollUntil([&] {
      return !Xdo({"search", "--onlyvisible", "--name", kPickerTitle}).empty() || !Running();
    }, std::chrono::seconds(20)));
    ASSERT_TRUE(Running()) << Crash();
  }
  // The keyboard goes to the picker (no window manager gives it the focus).
  bool FocusPicker() {
    return !Xdo({"search", "--onlyvisible", "--name", kPickerTitle, "windowfocus", "--sync"}).empty();
  }
  // Types a folder into the picker and confirms it with Enter.
  void AnswerPicker(const std::string& folder) {
    ASSERT_TRUE(FocusPicker());
    ASSERT_FALSE(Xdo({"type", "--delay", "20", folder}).empty());
    ASSERT_FALSE(Xdo({"key", "Return"}).empty());
  }
  bool PickerOpen() { return !Xdo({"search", "--onlyvisible", "--name", kPickerTitle}).empty(); }


  std::string m_xdotool;
  std::string m_pictures;
  std::vector<pid_t> m_helpers;
  int m_ended = -1;
};

// Cancel, a refused folder and a sound folder, one after another in one session: the
// application runs on after each, and the folder stored is the folder the daemon syncs.
TEST_F(FolderMenuTest, EachOutcomeOfTheMenusFolderChoiceLeavesTheApplicationRunning) {
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncAFirstFile(&folder));
  ASSERT_EQ(folder, StoredFolder());

  // The picker cancelled with Escape.
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu("menu-at-the-pointer"));
  Picture("picker");
  ASSERT_TRUE(FocusPicker());
  ASSERT_FALSE(Xdo({"key", "Escape"}).empty());
  ASSERT_TRUE(PollUntil([&] { return !PickerOpen(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_FALSE(Shown(kNotice));
  EXPECT_EQ(folder, StoredFolder());

  // A folder inside another sync's folder: refused with a notice of one 确认.
  const std::string other = m_root + "/other", inner = other + "/inner";
  fs::create_directories(inner);
  fs::create_directories(m_root + "/other-data");
  setenv("XDG_STATE_HOME", (m_instance->home + "/.local/state").c_str(), 1);
  std::string why;
  VurUrar::CSyncFolderList list(VurUrar::CSyncFolderList::DefaultFolder(&why));
  ASSERT_EQ(VurUrar::CSyncFolderList::kFree, list.Take(m_root + "/other-data", other, &why)) << why;
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  ASSERT_NO_FATAL_FAILURE(AnswerPicker(inner));
  ASSERT_TRUE(PollUntil([&] { return Shown(kNotice) || !Running(); }, std::chrono::seconds(20)))
      << Ask("views") << (Running() ? "" : Crash());
  std::map<std::string, Json::Value> notice = Dump(kNotice);
  EXPECT_EQ("不支持设置该目录：" + inner + " 位于另一个同步目录 " + other + " 中，请重新选择。",
            notice["WndTips"]["text"].asString());
  EXPECT_TRUE(notice["OKBtn"]["visible"].asBool());
  EXPECT_EQ("确认", notice["OKBtn"]["text"].asString());
  EXPECT_FALSE(notice["CancelBtn"]["visible"].asBool()) << ShownTexts(kNotice);
  Picture("refusal-notice");
  ASSERT_TRUE(ClickAt(OnScreen(kNotice, "OKBtn"), "1"));
  ASSERT_TRUE(PollUntil([&] { return !Shown(kNotice) || !Running(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_EQ(folder, StoredFolder());
  EXPECT_TRUE(SyncsInto(folder, "after-the-refusal.txt")) << ShownTexts(kMain);
  EXPECT_FALSE(fs::exists(inner + "/after-the-refusal.txt"));

  // A sound folder: stored, and the daemon starts again on it.
  const std::string chosen = m_root + "/chosen";
  fs::create_directories(chosen);
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  ASSERT_NO_FATAL_FAILURE(AnswerPicker(chosen));
  ASSERT_TRUE(PollUntil([&] { return !PickerOpen() || !Running(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(Running()) << Crash();
  EXPECT_FALSE(Shown(kNotice)) << ShownTexts(kNotice);
  EXPECT_TRUE(PollUntil([&] { return StoredFolder() == chosen; })) << StoredFolder();
  EXPECT_TRUE(SyncsInto(chosen, "after-the-change.txt")) << ShownTexts(kMain);
  EXPECT_TRUE(Running()) << Crash();
}

// The tray icon takes the person's click while the picker or a notice is open (each runs a
// nested loop): its panel opens, and 退出 there ends the application with 0 and its daemon with it.
class TrayWithAWindowOpenTest : public FolderMenuTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TrayWithAWindowOpenTest, TheTrayIconOpensItsPanelAndQuits) {
  const bool notice = GetParam();
  if (OnPath("trayer").empty()) GTEST_SKIP() << "no tray host (trayer) here";
  std::string folder;
  ASSERT_NO_FATAL_FAILURE(SyncAFirstFile(&folder));
  Json::Value icon;
  ASSERT_TRUE(PollUntil([&] {
    icon = Parse(Ask("tray"))["screenRect"];
    return !icon.isNull();
  })) << Ask("tray");
  ASSERT_NO_FATAL_FAILURE(OpenPickerFromTheMenu(""));
  if (notice) {
    // The root is refused: its notice waits for 确认.
    ASSERT_NO_FATAL_FAILURE(AnswerPicker("/"));
    ASSERT_TRUE(PollUntil([&] { return Shown(kNotice) || !Running(); }, std::chrono::seconds(20)))
        << Ask("views") << (Running() ? "" : Crash());
  }

  ASSERT_TRUE(ClickAt(Middle(icon), "3"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kPanel); }, std::chrono::seconds(20)))
      << "the tray icon took no click with the " << (notice ? "notice" : "picker")
      << " open; " << Ask("views");
  Picture(notice ? "tray-panel-over-the-notice" : "tray-panel-over-the-picker");
  ASSERT_TRUE(ClickAt(OnScreen(kPanel, "ExitProcess"), "1"));
  ASSERT_TRUE(PollUntil([&] { return Shown(kQuitConfirm); }, std::chrono::seconds(20)))
      << Ask("views");
  ASSERT_TRUE(ClickAt(OnScreen(kQuitConfirm, "OKBtn"), "1"));
  const int status = daemon_test::WaitExit(m_host, std::chrono::seconds(20));
  ASSERT_NE(-1, status) << "tavlendesk still runs 20 s after 退出; " << Ask("views");
  m_host = -1;
  EXPECT_EQ(0, status) << daemon_test::ReadFile(m_instance->log);
  EXPECT_TRUE(PollUntil([&] { return daemon_test::DaemonPids(m_instance->home).empty(); },
                        std::chrono::seconds(15)))
      << daemon_test::DaemonPids(m_instance->home).size() << " daemon(s) still run";
}

INSTANTIATE_TEST_SUITE_P(OpenWindows, TrayWithAWindowOpenTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Notice" : "Picker");
                         });

}  // namespace
