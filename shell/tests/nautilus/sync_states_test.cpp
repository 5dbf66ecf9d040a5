// The file manager's view of a folder kept by the headless job (the controller and a real daemon
// on a local drive service), through the module's entry points in a process that plays the
// running file manager: the menu's entries while the job runs and none once it ended, the
// emblems of the files as the daemon's runs change their states (syncing while an upload goes
// on, synced, failed),
// and every change reaching the file manager as an invalidation of a file it shows, so that it
// asks again without the folder being opened again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/tests/daemon_test_env.h"
#include "shell/tests/nautilus/module_host.h"
#include "shell/tests/overlay/state_db_env.h"

namespace {

using shelltest::AskEmblems;
using shelltest::FakeFile;
using shelltest::MakeFile;
using shelltest::MenuLabels;
using Labels = std::vector<std::string>;

const char kShareLabel[] =
    "\xe8\x8e\xb7\xe5\x8f\x96Tavlen\xe4\xb8\x8b\xe8\xbd\xbd\xe9\x93\xbe\xe6\x8e\xa5";
const char kSaveLabel[] =
    "\xe5\x8f\xa6\xe5\xad\x98\xe5\x88\xb0Tavlen\xe5\x90\x8c\xe6\xad\xa5\xe7\x9b\x98";
const std::vector<std::string> kSyncing = {"emblem-synchronizing"};
const std::vector<std::string> kSynced = {"emblem-default"};
const std::vector<std::string> kFailed = {"emblem-important"};
constexpr std::chrono::seconds kBound(60);

gboolean Tick(gpointer) { return G_SOURCE_CONTINUE; }

// Runs the main context (where the module's invalidations arrive) until pred holds, checking it
// after every event and every 20 ms; false at the bound.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds bound = kBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const guint tick = g_timeout_add(20, Tick, nullptr);
  bool held = pred();
  while (!held && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    held = pred();
  }
  g_source_remove(tick);
  return held;
}

// A file the file manager shows: it asks for the emblems once, and again only after the module
// invalidated the file, as Nautilus does.
struct Shown {
  Shown(GObject* p, const std::string& path) : provider(p), file(MakeFile(path)) {
    emblems = AskEmblems(provider, file);
  }
  ~Shown() { g_object_unref(file); }
  // The emblems now, asked again when an invalidation came since the last question.
  const std::vector<std::string>& Now() {
    if (file->invalidated != seen) {
      seen = file->invalidated;
      emblems = AskEmblems(provider, file);
      history.push_back(emblems);
    }
    return emblems;
  }
  bool Saw(const std::vector<std::string>& wanted) const {
    for (const auto& h : history)
      if (h == wanted) return true;
    return false;
  }
  GObject* provider;
  FakeFile* file;
  int seen = 0;
  std::vector<std::string> emblems;
  std::vector<std::vector<std::string>> history;
};

// The headless job of one folder, ended (and its daemon asked to quit) whatever the test's end.
class HeadlessJob {
 public:
  HeadlessJob(const std::string& root, const std::string& folder,
              const std::map<std::string, std::string>& env = {})
      : log_(root + "/job.out") {
    job_ = daemon_test::Spawn(
        {TAVLEN_CTL_PROGRAM, "launch", "signin", "start", folder, "watch", folder},
        daemon_test::EnvWith(env), log_);
  }
  ~HeadlessJob() {
    Stop();
    const pid_t quit =
        daemon_test::Spawn({TAVLEN_CTL_PROGRAM, "quit"}, daemon_test::EnvWith({}), log_);
    if (quit > 0) daemon_test::WaitExit(quit);
  }
  bool Started() const { return job_ > 0; }
  // Ctrl-C of the job's terminal: the controller's exit status.
  int Stop() {
    if (job_ <= 0) return -1;
    kill(job_, SIGTERM);
    const int status = daemon_test::WaitExit(job_);
    job_ = -1;
    return status;
  }
  std::string Output() const { return daemon_test::ReadFile(log_); }

 private:
  std::string log_;
  pid_t job_ = -1;
};

// The drive service's database, opened beside the daemon's own connection.
class DriveDb {
 public:
  explicit DriveDb(const std::string& path) {
    sqlite3_open(path.c_str(), &db_);
    sqlite3_busy_timeout(db_, 10000);
  }
  ~DriveDb() { sqlite3_close(db_); }
  bool Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

 private:
  sqlite3* db_ = nullptr;
};

class SyncStatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync_ = home_.root + "/Tavlen";
    std::filesystem::create_directories(sync_);
    setenv("TAVLEN_DRIVE_FOLDER", (home_.root + "/drive").c_str(), 1);
    // This program is the file manager that the overlay library serves.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    setenv("TAVLEN_FILE_MANAGER", self.c_str(), 1);
    std::string why;
    provider_ = shelltest::LoadModuleProvider(TAVLEN_NAUTILUS_MODULE, &why);
    ASSERT_TRUE(provider_) << why;
  }

  shelltest::TempHome home_;
  std::string sync_;
  GObject* provider_ = nullptr;
};

TEST_F(SyncStatesTest, TheHeadlessJobsFolderShowsItsMenuAndEmblemsInARunningFileManager) {
  shelltest::Touch(sync_ + "/kept.txt");
  shelltest::Touch(home_.root + "/outside.txt");
  Shown kept(provider_, sync_ + "/kept.txt");
  FakeFile* outside = MakeFile(home_.root + "/outside.txt");
  // The file manager runs before any folder is known: nothing to offer, nothing to show.
  EXPECT_EQ(Labels{}, MenuLabels(provider_, kept.file));
  EXPECT_EQ(std::vector<std::string>{}, kept.emblems);

  // The engine's state book reaches the disk every 100 ms instead of every few seconds, well
  // within the drive's wait for its write lock below.
  HeadlessJob job(home_.root, sync_, {{"TAVLEN_TEST_STATE_BOOK_FLUSH_MS", "100"}});
  ASSERT_TRUE(job.Started());
  // The menu learns the folder from the job: inside it one file gets the share command,
  // outside it the save command.
  EXPECT_TRUE(WaitUntil([&] { return MenuLabels(provider_, kept.file) == Labels{kShareLabel}; }))
      << job.Output();
  EXPECT_EQ(Labels{kSaveLabel}, MenuLabels(provider_, outside));
  // The overlay learns the folder from the job's record: the uploaded file turns synced, and
  // the file manager learns it from an invalidation.
  EXPECT_TRUE(WaitUntil([&] { return kept.Now() == kSynced; })) << job.Output();

  // Another writer holds the drive's database for a moment: a new file's upload waits for it.
  // The file shows syncing during that wait (a failure would mean the wait ran out first), and
  // synced once the writer let go and the upload went through.
  DriveDb drive(home_.root + "/drive/drive.db");
  ASSERT_TRUE(drive.Exec("BEGIN IMMEDIATE"));
  shelltest::Touch(sync_ + "/held.txt");
  Shown held(provider_, sync_ + "/held.txt");
  const bool waited = WaitUntil([&] { return held.Now() == kSyncing || held.Now() == kFailed; });
  ASSERT_TRUE(drive.Exec("COMMIT"));
  EXPECT_TRUE(waited && held.Saw(kSyncing)) << job.Output();
  EXPECT_TRUE(WaitUntil([&] { return held.Now() == kSynced; })) << job.Output();

  // While the drive cannot write (another writer holds its database past the service's wait),
  // a new file's upload fails: the file turns failed, and the file manager learns it from an
  // invalidation.
  ASSERT_TRUE(drive.Exec("BEGIN IMMEDIATE"));
  shelltest::Touch(sync_ + "/refused.txt");
  Shown refused(provider_, sync_ + "/refused.txt");
  const bool sawFailed = WaitUntil([&] { return refused.Now() == kFailed; });
  ASSERT_TRUE(drive.Exec("COMMIT"));
  EXPECT_TRUE(sawFailed) << job.Output();
  EXPECT_EQ(kSynced, kept.Now()) << "a file left alone keeps its emblem";

  // The job ended: its folder is no longer offered.
  EXPECT_EQ(0, job.Stop());
  EXPECT_EQ(Labels{}, MenuLabels(provider_, kept.file));
  g_object_unref(outside);
}

}  // namespace
