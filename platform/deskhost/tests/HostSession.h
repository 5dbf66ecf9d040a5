#pragma once
// A signed-in session of tavlendesk with its real daemon, for the tests that sync files through
// it: files put in the first-run view's folder and synced, the large-change question waited for
// and refused, the drive's files counted, the main window's look while the question waits, and
// the host's children, which end with the test.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "base/DiskUtilString.h"
#include "common/SyncPathRegistry.h"
#include "daemon/tests/daemon_test_env.h"
#include "platform/deskhost/tests/DeskProbeSession.h"
#include "platform/drivesvc/DeviceClient.h"
#include "platform/drivesvc/LocalDriveService.h"

namespace hostsession {

using namespace deskprobe;

struct Child {
  pid_t pid;
  char state;        // 'Z': ended, and nobody collected it
  std::string name;  // the program's name as the kernel keeps it
};

// The children of a process, from /proc.
inline std::vector<Child> ChildrenOf(pid_t parent) {
  std::vector<Child> children;
  DIR* proc = opendir("/proc");
  if (!proc) return children;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = daemon_test::ReadFile(std::string("/proc/") + e->d_name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size())
      continue;
    if (std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1) != parent) continue;
    children.push_back({pid, stat[close + 2], stat.substr(open + 1, close - open - 1)});
  }
  closedir(proc);
  return children;
}

// How often `part` occurs in `text`.
inline size_t Occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The centre of a window's place on the screen, from its dump.
inline std::pair<int, int> Centre(const Json::Value& window) {
  const Json::Value& r = window["screenRect"];
  return {(r[0].asInt() + r[2].asInt()) / 2, (r[1].asInt() + r[3].asInt()) / 2};
}

// What the main window says while the mass-change question waits: "" when it says that the
// sync waits for the answer, and neither that both sides agree nor how far the comparison got.
inline std::string AwaitingLook(std::map<std::string, Json::Value> main, const std::string& texts) {
  std::string wrong;
  auto expect = [&](const std::string& name, const std::string& text) {
    if (!main[name]["visible"].asBool() || main[name]["text"].asString() != text)
      wrong += name + " is not \"" + text + "\"; ";
  };
  expect("SyncFilesStatusStatic", "同步等待您的确认");
  expect("StatusLeft", "等待确认");
  for (const char* name : {"SyncAllImageStatic", "ScanningFrame", "RollingImg"})
    if (main[name]["visible"].asBool()) wrong += std::string(name) + " shows; ";
  for (const char* claim : {"本地目录与云端保持一致", "同步完成", "您的文件已是最新"})
    if (texts.find(claim) != std::string::npos) wrong += std::string("it says ") + claim + "; ";
  return wrong.empty() ? wrong : wrong + "\n" + texts;
}

class HostSessionTest : public DeskProbeSession {
 protected:
  void TearDown() override {
    if (m_host > 0)
      for (const Child& c : ChildrenOf(m_host)) kill(c.pid, SIGKILL);
    DeskProbeSession::TearDown();
  }
  std::string ProbeSocket() const { return m_instance->run + "/tavlen/tavlendesk-probe"; }
  std::string DataFolder() const { return m_instance->data + "/Zenvoro/TavlenDesk"; }
  // How often the host's log says that the main window heard of a run's end.
  size_t RunEndsLogged() { return Occurrences(daemon_test::ReadFile(DeskLog()), "同步过程结束"); }
  // The files in the drive's top folder.
  size_t DriveFiles() {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    if (!service) return 0;
    drivesvc::DeviceClient phone(*service, kUin);
    std::vector<tavlen::DirItem> dirs;
    std::vector<tavlen::FileItem> files;
    return phone.list(phone.mainKey(), &dirs, &files) == 0 ? files.size() : 0;
  }

  // The folder the application keeps for the account (its registry, as the next start reads it).
  std::string StoredFolder() {
    setenv("XDG_DATA_HOME", m_instance->data.c_str(), 1);
    std::wstring path;
    VurUrar::CExternAppInterface().GetSyncPathFromReg(L"SyncPath_" + std::to_wstring(kUin), path);
    return VurUrar::DiskUtil::Utf8FromWS(path);
  }
  // The file manager's bookmarks (the sync folder's line among them).
  std::string Bookmarks() {
    return daemon_test::ReadFile(m_instance->home + "/.config/gtk-3.0/bookmarks");
  }
  // Another device puts a file into the drive; true once the daemon brought it into `folder`.
  bool SyncsInto(const std::string& folder, const std::string& name) {
    auto service = drivesvc::LocalDriveService::open({m_instance->drive});
    if (!service) return false;
    drivesvc::DeviceClient phone(*service, kUin);
    if (phone.putFile(phone.mainKey(), name, name + "\n") != 0) return false;
    return PollUntil([&] { return daemon_test::ReadFile(folder + "/" + name) == name + "\n"; },
                     std::chrono::seconds(90));
  }

  // Starts the host, signs in and waits for the first-run view; the folder the view offers.
  void OpenFirstRunView(std::string* folder) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_TRUE(PollUntil([&] { return ElementShown(kMain, "StartSyncBtn"); })) << ShownTexts(kMain);
    *folder = Dump(kMain)["SelectedLocalPathStatic"]["text"].asString();
    ASSERT_EQ('/', folder->empty() ? 0 : (*folder)[0]) << ShownTexts(kMain);
  }
  static std::string NumberedFile(const std::string& folder, int i) {
    return folder + "/file" + std::to_string(i) + ".txt";
  }
  // Puts `count` files in the first-run view's folder before the sync starts, then starts it.
  void StartSyncWithFiles(const std::string& folder, int count) {
    daemon_test::fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
      daemon_test::WriteFile(NumberedFile(folder, i), "file " + std::to_string(i));
    ASSERT_EQ("ok", Ask(std::string("click ") + kMain + " StartSyncBtn"));
  }
  // Waits until the drive holds `count` files and the main window says they are up to date.
  void WaitUntilSynced(int count) {
    ASSERT_TRUE(PollUntil(
        [&] {
          return DriveFiles() == static_cast<size_t>(count) &&
                 Dump(kMain)["SyncFilesStatusStatic"]["text"].asString() == "您的文件已是最新";
        },
        std::chrono::seconds(120)))
        << DriveFiles() << " files in the drive; " << ShownTexts(kMain);
  }
  // Opens the first-run view, starts the sync with `count` files in its folder and waits until
  // they are synced; the folder.
  void SyncFirstFiles(std::string* folder, int count) {
    ASSERT_NO_FATAL_FAILURE(OpenFirstRunView(folder));
    ASSERT_NO_FATAL_FAILURE(StartSyncWithFiles(*folder, count));
    ASSERT_NO_FATAL_FAILURE(WaitUntilSynced(count));
  }
  void RemoveFiles(const std::string& folder, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back(NumberedFile(folder, i));
    RemoveAtOnce(paths);
  }
  // 菜单 → 设置 → 选择同步目录: the window shows, its listing done.  The picker it opens
  // later answers `folder`.
  void OpenFolderWindowInTheSettings(const std::string& folder) {
    ASSERT_EQ("ok", Ask("pick " + folder));
    ASSERT_TRUE(ClickPanelEntry("ChangeSyncPathFrame", [&] { return Shown(kSettings); }));
    ASSERT_EQ("ok", Ask(std::string("click ") + kSettings + " SyncDirButton"));
    ASSERT_TRUE(PollUntil([&] { return Shown(kTree) && Dump(kTree)["OkBtn"]["enabled"].asBool(); }))
        << Ask("views") << ShownTexts(kTree);
  }
  // The same, then 更改目录 with the picker answering `folder`; what the window does with the
  // folder (shows it, or a notice refuses it) comes next.
  void ChangeFolderInTheSettings(const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(OpenFolderWindowInTheSettings(folder));
    ASSERT_EQ("ok", Ask(std::string("click ") + kTree + " LocalDirChangeBtn"));
  }
  // The same, then 确定 once the window shows the folder: the window closes.
  void ChooseInTheSettings(const std::string& folder) {
    ASSERT_NO_FATAL_FAILURE(ChangeFolderInTheSettings(folder));
    ASSERT_TRUE(PollUntil(
        [&] { return Dump(kTree)["SelectSyncDirLocalPath"]["text"].asString() == folder; }))
        << ShownTexts(kTree);
    ASSERT_EQ("ok", Ask(std::string("click ") + kTree + " OkBtn"));
    ASSERT_TRUE(PollUntil([&] { return !Shown(kTree); })) << ShownTexts(kTree);
  }
  // Waits for the mass-change question.
  void WaitForQuestion() {
    ASSERT_TRUE(PollUntil([&] { return Shown(kQuestion); }, std::chrono::seconds(60)))
        << Ask("views") << "\n" << ShownTexts(kMain);
  }
  // Refuses the question; the daemon ends the run that waited, unapplied.
  void RefuseQuestion() {
    const size_t endsBefore = RunEndsLogged();
    ASSERT_EQ("ok", Ask(std::string("click ") + kQuestion + " CancelButton"));
    ASSERT_TRUE(PollUntil([&] { return !Shown(kQuestion) && RunEndsLogged() > endsBefore; },
                          std::chrono::seconds(60)))
        << Ask("views");
  }
};

}  // namespace hostsession
