// Usage reports through the daemon (22211, one table-40 item) with the daily auto-start note and
// its date file, and the clipboard monitor on the message bus.
#include "TrayTestSupport.h"

#include <chrono>
#include <fstream>
#include <thread>

#include "TavlenFrontend/bus/MessageMgr.h"
#include "TavlenFrontend/clip/ClipMon.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/report/DataReportSupport.h"
#include "platform/win/clipboard.h"
#include "platform/win/clock.h"
#include "platform/win/ini_file.h"

namespace traytest {
namespace {

// 2026-12-14 12:00 UTC in 100 ns units since 1601.
int64_t g_wall = 0;
int64_t Wall() { return g_wall; }
void SetDay(int year, int month, int day) {
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = 12;
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  g_wall = winplat::FileTimeToInt64(ft);
}

std::string ReadFile(const std::wstring& path) {
  std::ifstream in(Util::Convert::Utf8FromWS(path).GetString());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ReportTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    SetDay(2026, 12, 14);
    winplat::SetWallClockSourceForTesting(&Wall);
    std::remove(Util::Convert::Utf8FromWS(CDataReportSupport::ReportFilePath()).GetString());
  }
  void TearDown() override {
    CDataReportSupport::SetAutoRunQuery(nullptr);
    winplat::SetWallClockSourceForTesting(nullptr);
    TrayTest::TearDown();
  }
  size_t Reports() {
    std::lock_guard<std::mutex> g(Daemon().lock);
    return Daemon().reports.size();
  }
  // Lets the replies of what was sent come back to the UI loop.
  void Settle() { linktest::Spin(*m_loop, [] { return false; }, 100); }
};

TEST_F(ReportTest, AClickSendsOneTable40ItemOfItsKind) {
  InLoop([&] {
    StartBothEnds();
    CDataReportSupport::ReportClickStartSync();
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 1; }));
    const auto& req = Daemon().reports[0];
    EXPECT_TRUE(req.table39.items.empty());
    EXPECT_TRUE(req.table41.items.empty());
    EXPECT_TRUE(req.jzt_info.empty());
    EXPECT_EQ(0, req.table40.mozz_proxy_id);
    ASSERT_EQ(1u, req.table40.items.size());
    const auto& item = req.table40.items[0];
    EXPECT_EQ(30236, item.app_id);
    EXPECT_EQ(1001, item.platform);
    EXPECT_EQ(100001, item.actiontype_id);
    EXPECT_EQ("3.0.688", item.tavlen_version);
    EXPECT_EQ(0, item.subactiontype_id);
    EXPECT_EQ(0, item.thractiontype_id);
    EXPECT_TRUE(item.net_type == 3 || item.net_type == 4);
    EXPECT_EQ(0, item.intext_1 + item.intext_2 + item.intext_3);
    EXPECT_TRUE(item.stringext_4.empty() && item.web_referer.empty());
    const std::pair<void (*)(), int64_t> kinds[] = {
        {&CDataReportSupport::ReportClickPauseSync, 100002},
        {&CDataReportSupport::ReportClickRetrySync, 100003},
        {&CDataReportSupport::ReportClickChangeLocalPath, 100004},
        {&CDataReportSupport::ReportClickQuit, 200001}};
    for (const auto& k : kinds) k.first();
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 5; }));
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(kinds[i].second, Daemon().reports[i + 1].table40.items[0].actiontype_id);
    Settle();
    EXPECT_EQ("", ReadFile(CDataReportSupport::ReportFilePath()));  // clicks never write it
  });
}

TEST_F(ReportTest, TheAutoStartNoteGoesOnceADayAndOnlyWhileAutoStartIsOn) {
  InLoop([&] {
    StartBothEnds();
    bool autoRun = false;
    CDataReportSupport::SetAutoRunQuery([&] { return autoRun; });
    CDataReportSupport::ReportAutoStartInfo();
    Settle();
    EXPECT_EQ(0u, Reports());
    autoRun = true;
    // A refused report leaves the date unset, so it is due again.
    Daemon().reportAnswer = 5;
    CDataReportSupport::ReportAutoStartInfo();
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 1; }));
    Settle();
    EXPECT_EQ("", ReadFile(CDataReportSupport::ReportFilePath()));
    Daemon().reportAnswer = 0;
    CDataReportSupport::ReportAutoStartInfo();
    ASSERT_TRUE(WaitFor([] { return Daemon().reports.size() == 2; }));
    EXPECT_EQ(300001, Daemon().reports[1].table40.items[0].actiontype_id);
    Settle();
    EXPECT_NE(std::string::npos,
              ReadFile(CDataReportSupport::ReportFilePath()).find("LastTime=2026-12-14"));
    // The same day: nothing more.
    CDataReportSupport::ReportAutoStartInfo();
    Settle();
    EXPECT_EQ(2u, Reports());
    // The next day: due again.
    SetDay(2026, 12, 15);
    EXPECT_TRUE(CDataReportSupport::IsNeedReportAutoStartInfo());
  });
}

TEST_F(ReportTest, AStoredDateThatDoesNotReadCountsAsNone) {
  CDataReportSupport::SetAutoRunQuery([] { return true; });
  const std::wstring file = CDataReportSupport::ReportFilePath();
  for (const char* value : {"2024-13-45", "yesterday", "2026-12", "99999-01-01"}) {
    WritePrivateProfileStringW(L"Report", L"LastTime", Util::Convert::Utf8ToWS(value).GetString(),
                               file.c_str());
    EXPECT_TRUE(CDataReportSupport::IsNeedReportAutoStartInfo()) << value;
  }
  // A date later than today (a clock set back) keeps the note back.
  WritePrivateProfileStringW(L"Report", L"LastTime", L"2027-01-01", file.c_str());
  EXPECT_FALSE(CDataReportSupport::IsNeedReportAutoStartInfo());
  WritePrivateProfileStringW(L"Report", L"LastTime", L"2026/12/13", file.c_str());
  EXPECT_TRUE(CDataReportSupport::IsNeedReportAutoStartInfo());
}

// ---- the clipboard monitor ----------------------------------------------------------------------

struct BusRecorder : IListener {
  void OnMessage(IListener*, uint32_t id, void* data) override {
    std::lock_guard<std::mutex> g(lock);
    if (id == 5) texts.push_back(*static_cast<std::wstring*>(data));
    if (id == 4) tips.push_back(static_cast<CClipMon::TipRecord*>(data)->code);
    if (id == 14 && objection) *static_cast<int*>(data) = objection;
    if (id == 9 || id == 17) logs.push_back(static_cast<CClipMon::LogRecord*>(data)->text);
  }
  std::mutex lock;
  std::vector<std::wstring> texts;
  std::vector<int> tips;
  std::vector<std::string> logs;
  int objection = 0;
};

uint64_t g_ticks = 1000;
uint64_t Ticks() { return g_ticks; }

TEST(ClipMonTest, TheSameTextTwiceIsReportedOnceAndNoTextReachesALog) {
  frontendtest::UseTemporaryHome();
  winplat::clipboard::ResetForTesting();
  winplat::SetTickSourceForTesting(&Ticks);
  CClipMon::SetWaitForTesting([](DWORD) {});
  std::vector<std::wstring> logged;
  std::mutex logLock;
  Tavkit::SetLogObserverForTesting([&](const std::wstring&, const std::wstring& text) {
    std::lock_guard<std::mutex> g(logLock);
    logged.push_back(text);
  });
  BusRecorder bus;
  CMessageMgr::GetInstance()->AddListener(&bus);
  CClipMon* mon = CClipMon::GetInstance();
  mon->StartClipMon();
  const HWND window = mon->GetMonitorWindow();
  ASSERT_NE(nullptr, window);
  {
    std::lock_guard<std::mutex> g(bus.lock);
    bus.texts.clear();  // the monitor's own joining of the bus tells the (empty) text
  }
  // The monitor works on its own thread: wait for what it reports (bounded).
  auto until = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      {
        std::lock_guard<std::mutex> g(bus.lock);
        if (done()) return true;
      }
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
  };
  auto notChanged = [&] {
    size_t n = 0;
    for (const std::string& l : bus.logs) n += l.find("content is not changed") != std::string::npos;
    return n;
  };
  const std::wstring secret = L"password-Zq93";
  g_ticks += 1000;  // past the quiet time after the last read
  winplat::clipboard::ExternalChange(secret, true);
  EXPECT_TRUE(until([&] { return bus.texts.size() == 1; }));
  {
    // A listener joining now hears the secret text; the log line about it carries its length.
    BusRecorder joining;
    CMessageMgr::GetInstance()->AddListener(&joining);
    CMessageMgr::GetInstance()->DelListener(&joining);
    EXPECT_EQ(std::vector<std::wstring>{secret}, joining.texts);
    std::lock_guard<std::mutex> g(bus.lock);
    bus.texts.pop_back();
  }
  g_ticks += 1000;
  winplat::clipboard::ExternalChange(secret, true);
  EXPECT_TRUE(until([&] { return notChanged() == 1; }));
  {
    std::lock_guard<std::mutex> g(bus.lock);
    EXPECT_EQ(1u, bus.texts.size());
    if (!bus.texts.empty()) {
      EXPECT_EQ(secret, bus.texts[0]);
    }
  }
  // Upload takes the last text; the hot key with an objection says there is nothing to upload.
  mon->Upload();
  EXPECT_EQ(secret, mon->GetUploadText());
  bus.objection = 2;
  mon->HotKeyProc();
  // Cleared to something that is not text: an empty text, and the last one forgotten.
  bus.objection = 0;
  g_ticks += 1000;
  winplat::clipboard::ExternalChange(L"", false);
  EXPECT_TRUE(until([&] { return bus.texts.size() == 2; }));
  // A new listener hears the current (empty) text at once.
  BusRecorder late;
  CMessageMgr::GetInstance()->AddListener(&late);
  CMessageMgr::GetInstance()->DelListener(&late);
  mon->Dnload();
  EXPECT_TRUE(mon->IsDownloadRequested());
  CClipMon::Release();
  CMessageMgr::GetInstance()->DelListener(&bus);
  Tavkit::SetLogObserverForTesting(nullptr);
  winplat::SetTickSourceForTesting(nullptr);
  CClipMon::SetWaitForTesting(nullptr);
  {
    std::lock_guard<std::mutex> g(bus.lock);
    // The cleared clipboard, then the current text once more when the late listener joined.
    EXPECT_EQ((std::vector<std::wstring>{secret, L"", L""}), bus.texts);
    EXPECT_EQ((std::vector<int>{1, 3}), bus.tips);
  }
  EXPECT_EQ(std::vector<std::wstring>{L""}, late.texts);
  for (const std::wstring& line : logged) EXPECT_EQ(std::wstring::npos, line.find(secret));
  EXPECT_FALSE(bus.logs.empty());
  for (const std::string& line : bus.logs) EXPECT_EQ(std::string::npos, line.find("Zq93")) << line;
}

}  // namespace
}  // namespace traytest
