// The files a start set aside: written into a file the sync was writing when it was cut short,
// they cannot be told from someone's write, so the local repository moves them out of the folder
// into its kept files (recycle/unfinished), which nothing removes.  Each count of that folder
// (after a start's settling, after a run's cleaning) comes here: 22217 carries what it holds as
// a line (kept_note, and kept_tip in the window's words) while it holds anything; a start that
// finds files kept there, and a count that finds more set aside, says so once to every client:
// the tray shows it as a balloon (23210), and a watch asks the state for the line.
#include <cstdio>

#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "service/Notifications.h"
#include "service/TavlenMirror.h"

namespace VurUrar {

namespace {

const wchar_t kModule[] = L"TavlenMirror";
// The balloon's title, the tray's own, and how long it shows (milliseconds).
const char kBalloonTitle[] = "Tavlen同步助手";
const uint32_t kBalloonMs = 20000;

// A size as a person reads it: bytes below a KiB, else one decimal of the largest unit.
std::string SizeText(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < sizeof units / sizeof units[0]) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

std::string FilesText(uint64_t files) {
  return std::to_string(files) + (files == 1 ? " file" : " files");
}

}  // namespace

std::string CTavlenMirror::KeptNote(const std::string& folder, uint64_t files, uint64_t bytes,
                                    const std::string& resetWorkDir) {
  if (files == 0) return std::string();
  const std::string what = FilesText(files) + " (" + SizeText(bytes) + ")";
  const std::string why =
      ": the sync was writing them when it was cut short and they were written to since, so it "
      "cannot tell them from someone's write; nothing removes them from there";
  if (!resetWorkDir.empty())
    return "the work folder " + resetWorkDir + " was reset, and " + what +
           (files == 1 ? " stays" : " stay") + " kept aside in " + folder + why;
  return what + (files == 1 ? " is" : " are") + " kept aside in " + folder + why;
}

std::string CTavlenMirror::KeptTip(const std::string& folder, uint64_t files, uint64_t bytes,
                                   const std::string& resetWorkDir) {
  if (files == 0) return std::string();
  const std::string what = std::to_string(files) + "个文件（" + SizeText(bytes) + "）";
  if (!resetWorkDir.empty())
    return "工作目录已重置，保留在 " + folder + " 的" + what + "仍在原处，不会被自动删除";
  return "有" + what + "在同步中断时正被写入，之后又被改动，无法确认是否为您的改动，已保留在 " +
         folder + "，不会被自动删除";
}

void CTavlenMirror::OnKeptFiles(const kalder::DiskRepo::KeptFiles& kept) {
  const std::string folder = kept.folder.toUtf8();
  std::string note, tip;
  bool tell = false;
  {
    std::lock_guard<std::mutex> g(keptLock);
    const bool first = !keptCounted;
    keptCounted = true;
    note = KeptNote(folder, kept.files, kept.bytes, keptResetWorkDir);
    keptNote = note;
    tip = KeptTip(folder, kept.files, kept.bytes, keptResetWorkDir);
    keptTip = tip;
    // Each start says what they hold once counted (a window or job that connects later reads it
    // in the state), and a count that finds more set aside says it again.
    tell = !note.empty() && (kept.setAside > 0 || first);
  }
  if (!tell) return;
  TAVLOG(1, kModule, L"%ls", DiskUtil::Utf8ToWS(note).c_str());
  ipc::CNotifyShowBubbleTipReq balloon;
  balloon.title = kBalloonTitle;
  balloon.info = tip;
  balloon.time_out = kBalloonMs;
  notify::BubbleTip(balloon);
}

}  // namespace VurUrar
