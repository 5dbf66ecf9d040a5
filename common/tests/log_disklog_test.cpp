// The log's files and settings: log folder, log.ini with its defaults, the daemon's and the
// shell extension's file names, the size check and renaming of "tavlendesk.tlg", and the
// masking of secrets.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "common/DiskLog.h"
#include "common/LogText.h"
#include "log_test_util.h"

using logtest::FileExists;
using logtest::ReadFile;
using logtest::WriteFile;
using VurUrar::CDiskLog;

namespace {

std::string Narrow(const std::wstring& w) { return VurUrar::logtext::ToUtf8(w); }

class DiskLogFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = logtest::UsePrivateHome();
    logs_ = Narrow(CDiskLog::GetLogFilePath());
    ini_ = Narrow(CDiskLog::GetLogIniPath());
  }
  void TearDown() override {
    ::unlink(ini_.c_str());
    CDiskLog::m_logLevelLimit = 2;
  }
  std::string home_, logs_, ini_;
};

TEST_F(DiskLogFiles, FoldersLieInTheApplicationDataFolder) {
  EXPECT_EQ(home_ + "/data/Zenvoro/Logs", logs_);
  EXPECT_TRUE(FileExists(logs_));
  EXPECT_EQ(home_ + "/data/Zenvoro/TavlenDesk/log.ini", ini_);
}

TEST_F(DiskLogFiles, InitReadsLogIniWithItsDefaults) {
  ::unlink(ini_.c_str());
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  EXPECT_EQ(2, CDiskLog::m_logLevelLimit.load());
  EXPECT_EQ(26214400u, CDiskLog::m_logFileSizeLimit);
  EXPECT_EQ(5u, CDiskLog::m_logFileNumLimit);

  WriteFile(ini_,
            "; log settings\n[Other]\nLogLevel=9\n[logconfig]\n loglevel = "
            "0\nLogFileSize=4096\nLogFileNum=2\n");
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  EXPECT_EQ(0, CDiskLog::m_logLevelLimit.load());
  EXPECT_EQ(4096u, CDiskLog::m_logFileSizeLimit);
  EXPECT_EQ(2u, CDiskLog::m_logFileNumLimit);

  WriteFile(ini_, "[LogConfig]\nLogLevel=3\n");  // the other keys fall back to their defaults
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  EXPECT_EQ(3, CDiskLog::m_logLevelLimit.load());
  EXPECT_EQ(26214400u, CDiskLog::m_logFileSizeLimit);
  EXPECT_EQ(5u, CDiskLog::m_logFileNumLimit);
}

TEST_F(DiskLogFiles, TheNumberOfKeptCopiesIsBounded) {
  const struct {
    const char* value;
    uint32_t kept;
  } cases[] = {{"0", 1}, {"1", 1}, {"7", 7}, {"99", 99}, {"100", 99}, {"2000000000", 99},
               {"-3", 99}};
  for (const auto& c : cases) {
    WriteFile(ini_, std::string("[LogConfig]\nLogFileNum=") + c.value + "\n");
    CDiskLog::InitDiskLog(nullptr, nullptr, false);
    EXPECT_EQ(c.kept, CDiskLog::m_logFileNumLimit) << c.value;
  }
}

TEST_F(DiskLogFiles, DaemonAndShellWriteTheirOwnFiles) {
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  EXPECT_EQ(logs_ + "/tavlen_deamon.tlg", CDiskLog::m_debug_log.path());
  EXPECT_TRUE(FileExists(logs_ + "/tavlen_deamon.tlg"));
  EXPECT_EQ(3, CDiskLog::m_debug_log.level());
  EXPECT_EQ(20000000, CDiskLog::m_debug_log.file_size());
  EXPECT_EQ(5, CDiskLog::m_debug_log.file_num());
  EXPECT_EQ("[%Y-%m-%d %H:%M:%S] ", CDiskLog::m_debug_log.time_format());

  CDiskLog::InitDiskLog(nullptr, nullptr, true);
  EXPECT_EQ(logs_ + "/tavlen_shell.tlg", CDiskLog::m_debug_log.path());
  EXPECT_TRUE(FileExists(logs_ + "/tavlen_shell.tlg"));
}

// The desktop process writes its own file, shifted to its copies by "LogFileSize" and
// "LogFileNum" before lines are written to it, so a file grown past the limit by an earlier run
// is set aside before the first line; the lines the writer holds reach the file when the log is
// flushed (before the process is replaced).
TEST_F(DiskLogFiles, TheDesktopWritesItsOwnFileByItsOwnLimits) {
  const std::string base = logs_ + "/tavlendesk.tlg";
  ::unlink(base.c_str());
  ::unlink((base + ".1").c_str());
  WriteFile(ini_, "[LogConfig]\nLogFileSize=16\nLogFileNum=2\n");
  WriteFile(base, std::string(17, 'o'));
  CDiskLog::InitDeskLog(nullptr, nullptr);
  EXPECT_EQ(base, CDiskLog::m_debug_log.path());

  CDiskLog::m_debug_log.log_text(0, "desk line", 9);
  EXPECT_EQ(1, clib_log::HeldLineCount());
  CDiskLog::FlushDiskLog();
  EXPECT_EQ(0, clib_log::HeldLineCount());
  EXPECT_EQ(std::string(17, 'o'), ReadFile(base + ".1")) << "set aside before the first line";
  EXPECT_NE(std::string::npos, ReadFile(base).find("desk line"));
  EXPECT_EQ(std::string::npos, ReadFile(base).find("ooo"));
  EXPECT_FALSE(FileExists(logs_ + "/tavlen_deamon.tlg") &&
               ReadFile(logs_ + "/tavlen_deamon.tlg").find("desk line") != std::string::npos);

  ::unlink(base.c_str());
  ::unlink((base + ".1").c_str());
}

TEST_F(DiskLogFiles, SizeCheckOfTheDesktopLog) {
  const std::string base = logs_ + "/tavlendesk.tlg";
  ::unlink(base.c_str());
  CDiskLog::m_logFileSizeLimit = 10;
  EXPECT_EQ(0, CDiskLog::IsLogFileTooLarge());  // absent
  WriteFile(base, std::string(10, 'x'));
  EXPECT_EQ(0, CDiskLog::IsLogFileTooLarge());  // exactly the limit
  WriteFile(base, std::string(11, 'x'));
  EXPECT_EQ(1, CDiskLog::IsLogFileTooLarge());
  ::unlink(base.c_str());
}

TEST_F(DiskLogFiles, RenamesTheDesktopLogOneByOne) {
  const std::string base = logs_ + "/tavlendesk.tlg";
  auto copy = [&](int k) { return base + "." + std::to_string(k); };
  for (int k = 1; k <= 6; ++k) ::unlink(copy(k).c_str());
  WriteFile(base, "base");
  WriteFile(copy(1), "one");
  WriteFile(copy(3), "three");
  CDiskLog::m_logFileNumLimit = 5;
  EXPECT_NE(0, CDiskLog::RenameLogFileOnebyOne());
  EXPECT_FALSE(FileExists(base));
  EXPECT_EQ("base", ReadFile(copy(1)));
  EXPECT_EQ("one", ReadFile(copy(2)));
  EXPECT_FALSE(FileExists(copy(3)));
  EXPECT_EQ("three", ReadFile(copy(4)));

  // The last copy is deleted first; without a base file the result is a failure.
  WriteFile(copy(5), "five");
  EXPECT_EQ(0, CDiskLog::RenameLogFileOnebyOne());
  EXPECT_EQ("three", ReadFile(copy(5)));
  EXPECT_EQ("base", ReadFile(copy(2)));
  for (int k = 1; k <= 6; ++k) ::unlink(copy(k).c_str());
}

TEST(DiskLogSecrets, MaskSecretKeepsNothingOfTheSecret) {
  EXPECT_EQ(L"***", CDiskLog::MaskSecret(std::wstring(L"hunter2")));
  EXPECT_EQ("***", CDiskLog::MaskSecret(std::string("s3cr3t-token-value")));
  EXPECT_EQ(L"", CDiskLog::MaskSecret(std::wstring()));
}

TEST(DiskLogSecrets, ValuesOfSecretFieldsAreMasked) {
  struct Case {
    const wchar_t* in;
    const wchar_t* out;
  } cases[] = {
      {L"login uin=12345 password=hunter2 ok", L"login uin=12345 password=*** ok"},
      {L"url?a=1&token=abc.def&b=2", L"url?a=1&token=***&b=2"},
      {L"{\"ticket\": \"T-1 2 3\", \"uin\": 5}", L"{\"ticket\": \"***\", \"uin\": 5}"},
      {L"st=AAAA st_key=BBBB", L"st=*** st_key=***"},
      {L"Access_Token: xyz; next", L"Access_Token: ***; next"},
      {L"Authorization: Bearer abc.def", L"Authorization: ***"},
      {L"key='k e y' rest", L"key='***' rest"},
      {L"sessionKey=9;pwd=1", L"sessionKey=***;pwd=***"},
      // Not secrets: ordinary fields, times, paths, empty values.
      {L"cmd=Upload, time(2500s), nCode(0)", L"cmd=Upload, time(2500s), nCode(0)"},
      {L"at 10:20:30 dir_key=abc file=C:/x", L"at 10:20:30 dir_key=abc file=C:/x"},
      {L"password= ", L"password= "},
      {L"token=***", L"token=***"},
  };
  for (const Case& c : cases) {
    std::wstring m = c.in;
    CDiskLog::RedactSecrets(m);
    EXPECT_EQ(std::wstring(c.out), m) << Narrow(c.in);
  }
}

// The UI process's log, once its writer is pointed at it: LogFileSize and LogFileNum keep it
// and its copies, through the size check and the one-by-one renaming.
TEST_F(DiskLogFiles, TheDesktopLogKeepsLogFileSizeAndLogFileNum) {
  const std::string base = logs_ + "/tavlendesk.tlg";
  auto copy = [&](int k) { return base + "." + std::to_string(k); };
  auto sizeOf = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  const size_t limit = 3000;
  WriteFile(ini_, "[LogConfig]\nLogFileSize=3000\nLogFileNum=2\n");
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  CDiskLog::PointWriterAt(CDiskLog::GetLogFilePath() + L"/tavlendesk.tlg");
  EXPECT_EQ(base, CDiskLog::m_debug_log.path());
  const std::string line(40, 'd');
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(0, CDiskLog::m_debug_log.log_text(0, line.data(), line.size()));
  // Each file is checked before a batch of 100 lines goes out, so it passes the limit by at
  // most one batch.
  const size_t batch = 100 * (line.size() + 64);
  EXPECT_LE(sizeOf(base), limit + batch);
  for (int k = 1; k <= 2; ++k) {
    ASSERT_TRUE(FileExists(copy(k))) << k;
    EXPECT_GT(sizeOf(copy(k)), limit) << k;
    EXPECT_LE(sizeOf(copy(k)), limit + batch) << k;
  }
  EXPECT_FALSE(FileExists(copy(3)));

  // Pointed at the daemon's file, the writer leaves the desktop log to its own process.
  CDiskLog::InitDiskLog(nullptr, nullptr, false);
  EXPECT_EQ(logs_ + "/tavlen_deamon.tlg", CDiskLog::m_debug_log.path());
  WriteFile(base, std::string(limit + 1, 'x'));
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(0, CDiskLog::m_debug_log.log_text(0, line.data(), line.size()));
  EXPECT_EQ(limit + 1, sizeOf(base));
  for (const std::string& f : {base, copy(1), copy(2), logs_ + "/tavlen_deamon.tlg"})
    ::unlink(f.c_str());
}

}  // namespace
