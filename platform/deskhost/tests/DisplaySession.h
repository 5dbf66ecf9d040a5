#pragma once
// A session of tavlendesk on an X display of its own (Xvfb), used as a person uses it:
// real pointer and key events (xdotool), the desktop's own dialogs (the folder picker) and a
// tray host (trayer) when there is one.  Pictures of the screen go to a folder beside the test
// program.  Without Xvfb or xdotool the tests are skipped.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "platform/deskhost/tests/DeskProgram.h"
#include "platform/deskhost/tests/HostSession.h"

namespace hostsession {

const char kPickerTitle[] = "选择本地同步目录";

inline std::string OnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return std::string();
}

inline Json::Value Parse(const std::string& answer) {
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
inline Point Middle(const Json::Value& rect) {
  return {(rect[0].asInt() + rect[2].asInt()) / 2, (rect[1].asInt() + rect[3].asInt()) / 2};
}

class DisplaySessionTest : public HostSessionTest {
 protected:
  // `pictures` names the folder beside the test program that the pictures go to.
  explicit DisplaySessionTest(const std::string& pictures) : m_picturesName(pictures) {}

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
    namespace fs = boost::filesystem;
    m_pictures = fs::absolute(std::string(bin ? bin : ".") + "/" + m_picturesName).string();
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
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

  std::string m_picturesName;
  std::string m_xdotool;
  std::string m_pictures;
  std::vector<pid_t> m_helpers;
  int m_ended = -1;
};

}  // namespace hostsession
