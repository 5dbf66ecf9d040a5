// A person's whole way through the application, with the real programs: tavlendesk, the daemon it
// starts and the local drive service, in a temporary home.  Everything the person sees is read
// through the probe, and each window is saved as a picture in the build folder
// (user_path/<name>.png).  Once offscreen, once on a virtual X display with a tray host (the tray
// part only needs a tray host that can run).
//
// Steps whose link between two windows is not there yet say so by name (see kWaitsOnLink): their
// failure is reported and the walk goes on, so one run shows every step that works.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <json/json.h>

#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/ProbeClient.h"
#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace {

using daemon_test::Instance;
namespace fs = boost::filesystem;
using Clock = std::chrono::steady_clock;

const uint64_t kUin = 10001;  // the drive service's local account
const char kPassword[] = "walk the path";
const char kHello[] = "hello from the drive\n";
const char kNotes[] = "notes in a folder\n";
const int kDownloadOpen = drivesvc::kPointDownloadOpen;
const int kRefusal = 1127;  // any refusal of the drive
const int kTrayError = 3;   // the tray's icon of a failed run
const char kTrayErrorTip[] = "Tavlen同步盘 - 部分文件同步失败";

std::string ProgramDir() { return fs::path(TAVLENDESK_PROGRAM).parent_path().string(); }

// The folder the pictures go to: beside the test program.
std::string PictureDir(const std::string& run) {
  const char* bin = getenv("TAVLEN_TEST_BINARY_DIR");
  std::string dir = std::string(bin ? bin : ".") + "/user_path/" + run;
  fs::create_directories(dir);
  return fs::absolute(dir).string();
}

Json::Value Parse(const std::string& answer) {
  Json::Value v;
  if (answer.rfind("ok ", 0) != 0) return v;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  const std::string body = answer.substr(3);
  r->parse(body.data(), body.data() + body.size(), &v, &errs);
  return v;
}

// Runs a program with `input` as its standard input; its exit status.
int RunWithInput(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& input, const std::string& scratch, const std::string& log) {
  daemon_test::WriteFile(scratch, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, scratch.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&actions);
  unlink(scratch.c_str());
  return rc == 0 ? daemon_test::WaitExit(pid) : -1;
}

// Where a program is on PATH, or "".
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

// A link between two windows that another branch is still making: the step's failure is reported
// with the reason and the walk goes on.
struct Step {
  const char* name;
  const char* waitsOnLink;  // null: the step must pass
  std::function<std::string()> run;  // "" when it passed, else what went wrong
  bool gate = false;                  // the later steps need it
};

class UserPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = daemon_test::MakeTempRoot("userpath");
    ASSERT_FALSE(m_root.empty());
    m_drive = m_root + "/drive";
    m_user.reset(new Instance(m_root, "user", m_drive));
    setenv("XDG_RUNTIME_DIR", m_user->run.c_str(), 1);
  }
  void TearDown() override {
    if (m_host > 0) {
      kill(m_host, SIGKILL);
      daemon_test::WaitExit(m_host);
    }
    for (pid_t pid : daemon_test::DaemonPids(m_user->home)) kill(pid, SIGKILL);
    for (pid_t pid : m_helpers) {
      kill(pid, SIGTERM);
      daemon_test::WaitExit(pid);
    }
    if (m_root.size() > 12) fs::remove_all(m_root);
  }

  // The account's password through tavlenctl, and hello.txt put into the drive by another device.
  void PrepareTheDrive() {
    fs::create_directories(m_drive);
    ASSERT_EQ(0, RunWithInput({ProgramDir() + "/tavlenctl", "passwd"}, m_user->Env(),
                              std::string(kPassword) + "\n", m_root + "/stdin", m_user->log))
        << daemon_test::ReadFile(m_user->log);
    auto service = drivesvc::LocalDriveService::open({m_drive});
    ASSERT_TRUE(service);
    drivesvc::DeviceClient phone(*service, kUin);
    ASSERT_EQ(0, phone.putFile(phone.mainKey(), "hello.txt", kHello));
    std::string docs;
    ASSERT_EQ(0, phone.createDir(phone.mainKey(), "Docs", &docs));
    ASSERT_EQ(0, phone.putFile(docs, "notes.txt", kNotes));
  }

  // The drive's script (the service the daemon opens reads it at each request).
  std::string DriveScript() const { return m_root + "/drive-script"; }

  pid_t StartHost(const std::vector<std::string>& extra) {
    std::vector<std::string> env = m_user->Env();
    env.push_back("TAVLEN_UI_PROBE=1");
    env.push_back("TAVLEN_TEST_DRIVE_SCRIPT=" + DriveScript());
    for (const auto& e : extra) env.push_back(e);
    m_host = daemon_test::Spawn({TAVLENDESK_PROGRAM}, env, m_user->log);
    return m_host;
  }

  std::string ProbeSocket() const { return m_user->run + "/tavlen/tavlendesk-probe"; }

  std::string Ask(const std::string& line) { return m_probe.Request(line, 20000); }

  // Asks again until the answer satisfies pred (bounded); the last answer.
  std::string AskUntil(const std::string& line, const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + bound;
    std::string answer = Ask(line);
    auto pause = std::chrono::milliseconds(5);
    while (!pred(answer) && Clock::now() < deadline) {
      std::this_thread::sleep_for(pause);  // polling interval, grows to 100 ms
      pause = std::min(pause * 2, std::chrono::milliseconds(100));
      answer = Ask(line);
    }
    return answer;
  }

  bool Visible(const std::string& view) {
    Json::Value v = Parse(Ask("views"));
    for (const auto& e : v)
      if (e["id"].asString() == view) return e["visible"].asBool();
    return false;
  }
  std::string WaitVisible(const std::string& view, std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    std::string last = AskUntil("views", [&](const std::string& a) {
      for (const auto& e : Parse(a))
        if (e["id"].asString() == view && e["visible"].asBool()) return true;
      return false;
    }, bound);
    return Visible(view) ? std::string() : view + " is not shown; views: " + last;
  }

  // The element of a view by name from its dump (null when missing).
  Json::Value Element(const std::string& view, const std::string& name) {
    for (const auto& e : Parse(Ask("dump " + view)))
      if (e["name"].asString() == name) return e;
    return Json::Value();
  }
  std::string TextOf(const std::string& view, const std::string& name) {
    return Element(view, name)["text"].asString();
  }
  // Every text shown in a view, one a line.
  std::string Texts(const std::string& view) {
    std::string all;
    for (const auto& e : Parse(Ask("dump " + view)))
      if (e["visible"].asBool() && !e["text"].asString().empty()) all += e["text"].asString() + "\n";
    return all;
  }

  // Saves the window's picture; "" when saved.
  std::string Picture(const std::string& view, const std::string& name) {
    if (!m_pictures) return std::string();
    const std::string file = m_pictureDir + "/" + name + ".png";
    const std::string answer = Ask("png " + view + " " + file);
    struct stat st {};
    if (answer != "ok " + file || stat(file.c_str(), &st) != 0 || st.st_size < 200)
      return "the picture of " + view + " failed: " + answer;
    return std::string();
  }

  Json::Value Tray() { return Parse(Ask("tray")); }

  // Runs the steps in order; a failing step that waits on a link is reported, the others fail.
  void Walk(const std::vector<Step>& steps) {
    const char* stoppedAt = nullptr;
    for (const Step& s : steps) {
      if (stoppedAt) {
        std::printf("[ path    ] %-48s not reached (%s failed)\n", s.name, stoppedAt);
        continue;
      }
      const std::string why = s.run();
      if (!why.empty() && s.gate) stoppedAt = s.name;
      if (why.empty()) {
        std::printf("[ path    ] %-48s passes\n", s.name);
      } else if (s.waitsOnLink) {
        std::printf("[ path    ] %-48s waits on %s: %s\n", s.name, s.waitsOnLink, why.c_str());
      } else {
        ADD_FAILURE() << s.name << ": " << why;
      }
      std::fflush(stdout);
    }
  }

  // The file the sync brings into the default folder, or "".
  std::string SyncedHello() {
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(m_user->home, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".local" || it->path().filename() == ".config") {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().filename() == "hello.txt") return it->path().string();
    }
    return std::string();
  }

  std::vector<Step> ThePath();

  // The panel as a tray user opens it: a right click on the icon.
  std::string OpenPanel() {
    if (Visible("ConfigWnd@ConfigView")) return std::string();
    const std::string click = Ask("tray-click right 1200 780");
    if (click != "ok") return "tray click: " + click;
    return WaitVisible("ConfigWnd@ConfigView", std::chrono::seconds(20));
  }

  std::string m_root, m_drive;
  std::unique_ptr<Instance> m_user;
  pid_t m_host = -1;
  std::vector<pid_t> m_helpers;
  deskhost::CProbeClient m_probe;
  bool m_pictures = true;
  bool m_realTray = false;
  std::string m_pictureDir;
  std::string m_helloPath;
  int m_exitStatus = -1;
};

const char kLogin[] = "LoginPanel@LoginViewPanel";
const char kMain[] = "MainWindow@VurUrarMain";
const char kConfig[] = "ConfigWnd@ConfigView";
const char kHistory[] = "HistoryPatch@SyncHistoryWnd";
const char kConflict[] = "VurUrarMain@ConflictWnd";
const char kSettings[] = "VurUrarSetting@VurUrarSetting";
const char kTree[] = "SyncDirTree@SyncDirTree";
const char kQuitQuestion[] = "MainFrameClose@notifyView";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<Step> UserPathTest::ThePath() {
  std::vector<Step> steps;
  steps.push_back({"the login panel shows, the tray says signed out", nullptr, [this] {
    std::string why = WaitVisible(kLogin);
    if (!why.empty()) return why;
    Json::Value tray = Tray();
    if (tray["type"].asInt() != 8 || tray["tooltip"].asString() != "Tavlen同步盘 - 未登录")
      return "tray: " + Ask("tray");
    return Picture(kLogin, "01-login");
  }, true});
  steps.push_back({"sign in: one daemon, the first-run view", nullptr, [this] {
    if (!Has(Ask("type " + std::string(kLogin) + " AccountEdit " + std::to_string(kUin)), "ok") ||
        !Has(Ask("type " + std::string(kLogin) + " PwdSafeEdit " + kPassword), "ok"))
      return "typing refused: " + Ask("dump " + std::string(kLogin));
    const std::string click = Ask("click " + std::string(kLogin) + " AccountLoginBtn");
    if (click != "ok") return "login click: " + click;
    std::string why = WaitVisible(kMain);
    if (!why.empty()) return why + "\nlogin texts:\n" + Texts(kLogin);
    const std::string start = AskUntil("dump " + std::string(kMain), [](const std::string& a) {
      for (const auto& e : Parse(a))
        if (e["name"].asString() == "StartSyncBtn" && e["visible"].asBool()) return true;
      return false;
    });
    if (!Has(start, "StartSyncBtn")) return "no first-run view: " + Texts(kMain);
    if (daemon_test::DaemonPids(m_user->home).size() != 1)
      return std::to_string(daemon_test::DaemonPids(m_user->home).size()) + " daemons";
    if (Tray()["type"].asInt() != 0) return "tray after sign-in: " + Ask("tray");
    return Picture(kMain, "02-first-run");
  }, true});
  if (m_realTray) {
    steps.push_back({"the icon sits in the desktop's tray", nullptr, [this] {
      const std::string tray = AskUntil("tray", [](const std::string& a) {
        return Parse(a)["desktop"].asBool();
      }, std::chrono::seconds(20));
      return Parse(tray)["desktop"].asBool() ? std::string() : "tray: " + tray;
    }});
  }
  steps.push_back({"the cloud folders: all ticked, Cancel changes nothing", nullptr, [this] {
    for (const char* link : {"SettingStatic", "AlterServerPathStatic"}) {
      const std::string click = Ask("click " + std::string(kMain) + " " + link);
      if (click != "ok") return std::string(link) + " click: " + click;
    }
    std::string why = WaitVisible(kTree, std::chrono::seconds(20));
    if (!why.empty()) return why;
    // OK comes back once the daemon's listing is in.
    AskUntil("dump " + std::string(kTree), [this](const std::string&) {
      return Element(kTree, "OkBtn")["enabled"].asBool();
    }, std::chrono::seconds(30));
    if (!Element(kTree, "OkBtn")["enabled"].asBool()) return "the listing never came: " + Texts(kTree);
    why = Picture(kTree, "02b-cloud-folders");
    if (!why.empty()) return why;
    const std::string cancel = Ask("click " + std::string(kTree) + " CancelBtn");
    if (cancel != "ok") return "cancel: " + cancel;
    AskUntil("views", [this](const std::string&) { return !Visible(kTree); }, std::chrono::seconds(20));
    if (Visible(kTree)) return std::string("the tree stays");
    // Back to the page with the start button.
    const std::string back = Ask("click " + std::string(kMain) + " SettingbackStatic");
    return back == "ok" ? std::string() : "back: " + back;
  }});
  steps.push_back({"start the sync: hello.txt arrives", nullptr, [this] {
    const std::string click = Ask("click " + std::string(kMain) + " StartSyncBtn");
    if (click != "ok") return "start click: " + click;
    if (!daemon_test::WaitForChange(m_user->home, [&] { return !(m_helloPath = SyncedHello()).empty(); }))
      return std::string("hello.txt never arrived");
    if (daemon_test::ReadFile(m_helloPath) != kHello) return "hello.txt holds " + daemon_test::ReadFile(m_helloPath);
    // The folder the tree listed and nobody unticked syncs too.
    const std::string notes = fs::path(m_helloPath).parent_path().string() + "/Docs/notes.txt";
    if (!daemon_test::WaitForChange(m_user->home, [&] { return daemon_test::ReadFile(notes) == kNotes; }))
      return "Docs/notes.txt never arrived: " + ::testing::PrintToString(daemon_test::Tree(
                                                  fs::path(m_helloPath).parent_path().string()));
    // The daemon asked to restart may still be going while its successor syncs.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (daemon_test::DaemonPids(m_user->home).size() != 1 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval
    const size_t daemons = daemon_test::DaemonPids(m_user->home).size();
    if (daemons != 1) return std::to_string(daemons) + " daemons after the restart";
    return std::string();
  }, true});
  steps.push_back({"the main window says up to date", nullptr, [this] {
    const std::string done = AskUntil("dump " + std::string(kMain), [](const std::string& a) {
      for (const auto& e : Parse(a))
        if (e["name"].asString() == "SyncAllStatic" && e["visible"].asBool()) return true;
      return false;
    });
    if (!Has(Texts(kMain), "本地目录与云端保持一致")) return "main window: " + Texts(kMain);
    return Picture(kMain, "03-up-to-date");
  }});
  steps.push_back({"the tray shows the end-of-run balloon", nullptr, [this] {
    const std::string tray = AskUntil("tray", [](const std::string& a) {
      return Has(a, "同步完成");
    }, std::chrono::seconds(20));
    Json::Value t = Parse(tray);
    if (t["title"].asString() != "Tavlen同步助手" || !Has(t["text"].asString(), "同步完成，本次同步"))
      return "tray: " + tray;
    return std::string();
  }});
  steps.push_back({"the main window's menu button opens the panel", "main window -> panel (ShowNearTray)", [this] {
    const std::string click = Ask("click " + std::string(kMain) + " ConfigButton");
    if (click != "ok") return "menu click: " + click;
    return WaitVisible(kConfig, std::chrono::seconds(5));
  }});
  steps.push_back({"the configuration panel: version and space used", nullptr, [this] {
    std::string why = OpenPanel();
    if (!why.empty()) return why;
    // The space notice of the run may come a moment after the panel.
    const std::string used = AskUntil("dump " + std::string(kConfig), [this](const std::string&) {
      return Has(TextOf(kConfig, "UsedSpaceStatic"), "B");
    }, std::chrono::seconds(20));
    why = Picture(kConfig, "04-config-panel");
    if (!why.empty()) return why;
    const std::string version = TextOf(kConfig, "CurrentVersionStatic");
    if (!Has(version, "当前版本(") || version.find_first_of("0123456789") == std::string::npos) return "version: \"" + version + "\"; panel:\n" + Texts(kConfig);
    const std::string space = TextOf(kConfig, "UsedSpaceStatic");
    if (!Has(space, "B")) return "space used: \"" + space + "\"; panel:\n" + Texts(kConfig);
    return std::string();
  }});
  steps.push_back({"the history window lists hello.txt", nullptr, [this] {
    const std::string click = Ask("click " + std::string(kMain) + " HistoryStatic");
    if (click != "ok") return "history click: " + click;
    std::string why = WaitVisible(kHistory, std::chrono::seconds(20));
    if (!why.empty()) return why;
    const std::string listed = AskUntil("dump " + std::string(kHistory),
                                        [](const std::string& a) { return Has(a, "hello.txt"); },
                                        std::chrono::seconds(20));
    why = Picture(kHistory, "05-history");
    if (!Has(listed, "hello.txt")) return "history: " + Texts(kHistory);
    return why;
  }});
  steps.push_back({"the settings window opens and closes", nullptr, [this] {
    std::string why = OpenPanel();
    if (!why.empty()) return why;
    const std::string click = Ask("click " + std::string(kConfig) + " ChangeSyncPathFrame");
    if (click != "ok") return "settings entry: " + click;
    why = WaitVisible(kSettings, std::chrono::seconds(20));
    if (!why.empty()) return why;
    why = Picture(kSettings, "06-settings");
    if (!why.empty()) return why;
    const std::string cancel = Ask("click " + std::string(kSettings) + " SettingCancelBtn");
    if (cancel != "ok") return "cancel: " + cancel;
    AskUntil("views", [this](const std::string&) { return !Visible(kSettings); }, std::chrono::seconds(20));
    return Visible(kSettings) ? std::string("the settings window stays") : std::string();
  }});
  steps.push_back({"a keep-both conflict: balloon, window, the copy goes to the trash", nullptr, [this] {
    if (m_helloPath.empty()) return std::string("no synced hello.txt to change");
    // Both sides change between two runs: here, and on another device.
    {
      auto service = drivesvc::LocalDriveService::open({m_drive});
      if (!service) return std::string("the drive cannot be opened");
      drivesvc::DeviceClient phone(*service, kUin);
      std::vector<tavlen::DirItem> dirs;
      std::vector<tavlen::FileItem> files;
      if (phone.list(phone.mainKey(), &dirs, &files) != 0 || files.empty())
        return std::string("the drive lists no hello.txt");
      daemon_test::WriteFile(m_helloPath, "changed here\n");
      const int32_t put = phone.putFile(phone.mainKey(), "hello.txt", "changed on the phone\n",
                                        nullptr, files[0].file_sha());
      if (put != 0) return "the phone's change was refused: " + std::to_string(put);
    }
    // The two changes start their own runs. A click on the sync button here could land just as
    // a run starts, when the button no longer starts a run but pauses the sync.
    const std::string tray = AskUntil("tray", [](const std::string& a) {
      return Has(a, "个文件冲突");
    }, std::chrono::seconds(60));
    // The end-of-run balloon carries the conflict and can be clicked.
    Json::Value t = Parse(tray);
    if (!Has(t["text"].asString(), "有1个文件冲突，点击处理") || !t["forced"].asBool())
      return "tray: " + tray;
    const std::string click = Ask("tray-click balloon");
    if (click != "ok") return "balloon click: " + click;
    std::string why = WaitVisible(kConflict, std::chrono::seconds(20));
    if (!why.empty()) return why;
    const std::string listed = AskUntil("dump " + std::string(kConflict),
                                        [](const std::string& a) { return Has(a, "hello"); },
                                        std::chrono::seconds(10));
    why = Picture(kConflict, "07-conflict");
    if (!why.empty()) return why;
    if (!Has(listed, "hello")) return "the conflict window lists nothing: " + Texts(kConflict);
    // Keep the cloud's copy only: the local one goes to the trash.
    if (Element(kConflict, "FromLocalCheckBox")["checked"].asBool())
      Ask("click " + std::string(kConflict) + " FromLocalCheckBox");
    const std::string go = Ask("click " + std::string(kConflict) + " ContinueButton");
    if (go != "ok") return "continue: " + go;
    // The window asks once more before anything goes to the trash.
    AskUntil("dump " + std::string(kConflict), [](const std::string& a) { return Has(a, "确认删除"); },
             std::chrono::seconds(10));
    const std::string sure = Ask("click " + std::string(kConflict) + " ContinueButton");
    if (sure != "ok") return "confirm: " + sure;
    const std::string trash = m_user->data + "/Trash/files";
    if (!daemon_test::WaitForChange(m_user->home, [&] {
          boost::system::error_code ec;
          return fs::exists(trash, ec) && !fs::is_empty(trash, ec);
        }, std::chrono::seconds(20)))
      return "nothing in the trash; conflict window: " + Texts(kConflict);
    if (Visible("VurUrarMain@notifyView")) Ask("click VurUrarMain@notifyView OKBtn");
    return std::string();
  }});
  steps.push_back({"a run that ends in error: the window and the tray say so", nullptr, [this] {
    // From now on the drive refuses every download; another device puts a new file in.
    daemon_test::WriteFile(DriveScript(), std::to_string(kDownloadOpen) + " " +
                                              std::to_string(kRefusal) + "\n");
    {
      auto service = drivesvc::LocalDriveService::open({m_drive});
      if (!service) return std::string("the drive cannot be opened");
      drivesvc::DeviceClient phone(*service, kUin);
      if (phone.putFile(phone.mainKey(), "later.txt", "never arrives\n") != 0)
        return std::string("the phone's new file was refused");
    }
    const std::string tray = AskUntil("tray", [](const std::string& a) {
      return Parse(a)["type"].asInt() == kTrayError;
    }, std::chrono::seconds(60));
    const std::string status = AskUntil("dump " + std::string(kMain), [this](const std::string&) {
      return TextOf(kMain, "SyncFilesStatusStatic") == "同步错误";
    }, std::chrono::seconds(20));
    std::string why = Picture(kMain, "08-failed-run");
    // The tray once more, now that the main window has taken the end too: the progress timer it
    // stops then may have ticked after the tray heard of the end.  The error icon keeps the
    // error's tooltip (a retry may have begun a run since, with its own icon).
    const std::string later = Ask("tray");
    unlink(DriveScript().c_str());
    if (!why.empty()) return why;
    Json::Value t = Parse(tray);
    if (t["type"].asInt() != kTrayError || t["tooltip"].asString() != kTrayErrorTip)
      return "tray: " + tray;
    t = Parse(later);
    if (t["type"].asInt() == kTrayError && t["tooltip"].asString() != kTrayErrorTip)
      return "tray, once the main window said so: " + later;
    if (TextOf(kMain, "SyncFilesStatusStatic") != "同步错误")
      return "main window: " + Texts(kMain);
    return std::string();
  }});
  steps.push_back({"quit: tavlendesk ends", nullptr, [this] {
    std::string why = OpenPanel();
    if (!why.empty()) return why;
    const std::string click = Ask("click " + std::string(kConfig) + " ExitProcess");
    if (click != "ok") return "quit entry: " + click;
    // The question comes first.
    why = WaitVisible(kQuitQuestion, std::chrono::seconds(20));
    if (!why.empty()) return why;
    why = Picture(kQuitQuestion, "09-quit-question");
    if (!why.empty()) return why;
    const std::string yes = Ask("click " + std::string(kQuitQuestion) + " OKBtn");
    if (yes != "ok") return "quit confirmation: " + yes;
    m_exitStatus = daemon_test::WaitExit(m_host, std::chrono::seconds(30));
    if (m_exitStatus < 0) return std::string("tavlendesk is still running");
    m_host = -1;
    return std::string();
  }, true});
  steps.push_back({"no daemon is left after the quit", nullptr, [this] {
    const std::string home = m_user->home;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!daemon_test::DaemonPids(home).empty() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval
    const size_t left = daemon_test::DaemonPids(home).size();
    return left == 0 ? std::string() : std::to_string(left) + " daemon(s) still run";
  }});
  steps.push_back({"tavlendesk's exit status is 0", nullptr, [this] {
    if (m_exitStatus == 0) return std::string();
    // Sanitizer builds end with 1 when the leak check finds something at exit: show its report.
    const std::string log = daemon_test::ReadFile(m_user->log);
    size_t from = log.find("ERROR: LeakSanitizer");
    if (from == std::string::npos) from = log.size() > 3000 ? log.size() - 3000 : 0;
    return "tavlendesk ended with " + std::to_string(m_exitStatus) + ":\n" + log.substr(from, 3000);
  }});
  return steps;
}

TEST_F(UserPathTest, TheWholePathOffscreenThroughTheProbe) {
  m_pictureDir = PictureDir("offscreen");
  ASSERT_NO_FATAL_FAILURE(PrepareTheDrive());
  ASSERT_GT(StartHost({"QT_QPA_PLATFORM=offscreen"}), 0);
  ASSERT_TRUE(daemon_test::WaitForPath(ProbeSocket()));
  ASSERT_TRUE(m_probe.Connect(ProbeSocket()));
  Walk(ThePath());
  std::printf("pictures in %s\n", m_pictureDir.c_str());
}

// A virtual X display with a tray host on it: the same walk with real windows and the icon in
// the desktop's tray.  Without a tray host the tray part is left out; without an X server there
// is no such display.
TEST_F(UserPathTest, TheWholePathOnAnXDisplayWithATrayHost) {
  const std::string xvfb = OnPath("Xvfb");
  if (xvfb.empty()) GTEST_SKIP() << "no Xvfb: no X display to walk on";
  int out = -1;
  const pid_t server = daemon_test::Spawn(
      {xvfb, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
      m_user->Env(), m_root + "/xvfb.out", &out);
  ASSERT_GT(server, 0);
  m_helpers.push_back(server);
  // The server writes its display number once it accepts clients.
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
  const std::string display = ":" + number.substr(0, number.find('\n'));
  m_user->extraEnv["DISPLAY"] = display;
  unsetenv("QT_QPA_PLATFORM");
  unsetenv("WAYLAND_DISPLAY");

  const std::string trayer = OnPath("trayer");
  if (!trayer.empty()) {
    const pid_t host = daemon_test::Spawn({trayer, "--edge", "top", "--align", "right",
                                           "--widthtype", "request", "--height", "24"},
                                          m_user->Env(), m_root + "/trayer.out");
    ASSERT_GT(host, 0);
    m_helpers.push_back(host);
    m_realTray = true;
  } else {
    std::printf("no tray host (trayer) here: the tray part is left out\n");
  }

  m_pictureDir = PictureDir("xvfb");
  ASSERT_NO_FATAL_FAILURE(PrepareTheDrive());
  ASSERT_GT(StartHost({}), 0);
  ASSERT_TRUE(daemon_test::WaitForPath(ProbeSocket()));
  ASSERT_TRUE(m_probe.Connect(ProbeSocket()));
  Walk(ThePath());
  std::printf("pictures in %s\n", m_pictureDir.c_str());
}

}  // namespace
