// Callbacks after unbind, named file systems, time spans, the log upload's refusals and its
// requests, the do-nothing hang monitor and the advertisement from a local file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/MessageLoop.h"
#include "platform/zentcommon/UiProcess.h"
#include "platform/zentcommon/ZentCallback.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentDiag.h"
#include "platform/zentcommon/ZentFS.h"
#include "platform/zentcommon/ZentTime.h"
#include "platform/win/codepage.h"
#include "platform/com/registry.h"
#include "platform/zentcommon/ZentSys.h"
#include "test_module_ids.h"

namespace {

// Checks the helpers around the UI: assertions, locale lookup, callbacks, named file systems, log
// upload, advertisements and module loading. The tests work on real files in fresh temporary
// folders and replace the outside world through process-wide hooks such as an assertion observer,
// an uploader or environment variables. Several of them put such a hook back at their end, because
// later tests run in the same process. Work that runs elsewhere is joined before its results are
// read: the upload by WaitForTransport, the advertisement by running a loop until its quit task.
// This struct is the target of the callback test and sums the codes it receives.
struct Owner {
  int calls = 0;
  HRESULT OnResult(int code, IZentData* record) {
    calls += code;
    return S_OK;
  }
};

// Holds the last report as "expression@line". It is a global so that the observer can write to it
// without capturing anything.
std::string g_asserted;

TEST(HelpersTest, AnAssertionIsReportedAndTheCallerGoesOn) {
  ZentSetAssertObserverForTesting([](const char* expression, const char* file, int line) {
    g_asserted = std::string(expression) + "@" + std::to_string(line);
  });
  // This statement must stay directly above the assertion: __LINE__ + 1 names the very next line,
  // and a line put between them makes the expected number wrong.
  int line = __LINE__ + 1;
  ZENT_ASSERT(1 + 1 == 3);
  EXPECT_EQ("1 + 1 == 3@" + std::to_string(line), g_asserted);
  // Cleared so that an empty string afterwards proves that a true condition reports nothing.
  g_asserted.clear();
  ZENT_ASSERT(true);
  EXPECT_TRUE(g_asserted.empty());
  // The wide form reaches the same observer, with its text converted to narrow characters.
  ZentAssert(L"wide", L"file.cpp", 7);
  EXPECT_EQ("wide@7", g_asserted);
  // Later tests in this process must not go on reporting into g_asserted.
  ZentSetAssertObserverForTesting(nullptr);
  // No result is checked; the call only has to get through its wide format and argument.
  ZentLog_DoZentLogVW(L"file.cpp", 1, L"JSHandler::JSInvoke", 2, L"JSHandler", L"call %ls",
                      L"GetCkey");
}

TEST(HelpersTest, TheUiLanguageComesFromTheLocaleVariables) {
  struct Case {
    const char* lang;
    DWORD lcid;
  };
  // The last two rows are the fallback: "C" and an empty value name no language and give 2052, the
  // same as zh_CN. The ja_JP row shows that the encoding suffix may be absent.
  const Case cases[] = {{"zh_CN.UTF-8", 2052}, {"zh_TW.UTF-8", 1028}, {"en_US.UTF-8", 1033},
                        {"ja_JP", 1041},       {"C", 2052},           {"", 2052}};
  // Both variables take precedence over LANG by the POSIX rules, so a value inherited from the
  // shell would hide the cases below.
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  for (const Case& c : cases) {
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(c.lcid, ZentI18N::GetLCID()) << c.lang;
  }
  // LANG is still empty from the last case, which alone would give 2052, so 1042 can only come
  // from LC_ALL.
  setenv("LC_ALL", "ko_KR", 1);
  EXPECT_EQ(1042u, ZentI18N::GetLCID()) << "LC_ALL comes first";
  unsetenv("LC_ALL");
}

TEST(HelpersTest, ACallbackForwardsUntilUnboundAndFailsAfter) {
  Owner owner;
  CZentCallback<Owner>* cb = new CZentCallback<Owner>(&owner, &Owner::OnResult);
  CZentComPtr<IZentCallback> held = cb;  // a holder that outlives the owner's interest
  // Gives up the reference that came with new. From here held is the only owner, and cb stays
  // usable only as long as held lives.
  cb->Release();
  EXPECT_EQ(S_OK, held->OnCallback(2, nullptr));
  cb->Unbind();
  EXPECT_EQ(E_FAIL, held->OnCallback(5, nullptr));
  // The sum is 2 and not 7: the call with 5 was refused before it reached the owner.
  EXPECT_EQ(2, owner.calls);
}

TEST(HelpersTest, NamedFileSystemsResolveInsideTheirFolderOnly) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
  // characters.
  char pattern[] = "/tmp/zentfsXXXXXX";
  std::string root = mkdtemp(pattern);
  std::ofstream(root + "/mask.png") << "PNG";
  std::wstring wroot = winplat::Utf8ToWide(root);
  ASSERT_EQ(S_OK, FS::AddFileSystem(FS::kFolderFileSystem, wroot.c_str(), L"platformtheme:"));
  // This name stands for exactly one file, so a reference to it may carry nothing after the colon.
  ASSERT_EQ(S_OK, FS::AddFileSystem(FS::kSingleFileSystem, (wroot + L"/mask.png").c_str(),
                                    L"GlobalDataRegistry:", 0, 1, 1));

  struct Case {
    const wchar_t* reference;
    BOOL ok;
    std::wstring path;
  };
  // Doubled slashes collapse and backslashes turn into slashes, while a "." or ".." part makes the
  // whole reference fail instead of being resolved. OSRoot works although this test never adds it.
  const Case cases[] = {
      {L"platformtheme:login//UserPicMask.png", TRUE, wroot + L"/login/UserPicMask.png"},
      {L"platformtheme:login\\a.png", TRUE, wroot + L"/login/a.png"},
      {L"platformtheme:../etc/passwd", FALSE, L""},
      {L"platformtheme:a/./b", FALSE, L""},
      {L"GlobalDataRegistry:", TRUE, wroot + L"/mask.png"},
      {L"GlobalDataRegistry:x", FALSE, L""},
      {L"unknown:x", FALSE, L""},
      {L"OSRoot:/etc/hostname", TRUE, L"/etc/hostname"},
  };
  for (const Case& c : cases) {
    // Starts with text in it so that the refused cases, which expect an empty path, show that a
    // failed conversion clears the output.
    CZentStringW path(L"junk");
    EXPECT_EQ(c.ok, FS::ConvertToPureFile(c.reference, path)) << c.reference;
    EXPECT_EQ(CZentStringW(c.path), path) << c.reference;
  }
  EXPECT_TRUE(FS::IsFileExist((L"OSRoot:" + wroot + L"/mask.png").c_str()));
  EXPECT_FALSE(FS::IsFileExist(L"platformtheme:absent.png"));

  CZentComPtr<IZentFile> file;
  ASSERT_EQ(S_OK, FS::CreateFileW(L"platformtheme:mask.png", &file));
  CZentComPtr<IZentBuffer> content;
  ASSERT_EQ(S_OK, file->ReadAll(&content));
  EXPECT_EQ(std::string("PNG"),
            std::string(reinterpret_cast<const char*>(content->GetData()), content->GetLength()));
  CZentComPtr<IZentFile> none;
  EXPECT_EQ(E_ACCESSDENIED, FS::CreateFileW(L"platformtheme:", &none)) << "a folder is not a file";
  // The registrations do not end with this test's objects, so both names are removed before the
  // folder they point to is deleted.
  FS::RemoveFileSystem(L"platformtheme:");
  FS::RemoveFileSystem(L"GlobalDataRegistry:");
  std::system(("rm -rf '" + root + "'").c_str());
}

// The UI's own files are written only as files: whatever else stands in their place (a FIFO,
// with or without a reader, a link, a folder) is refused at once, and nothing reaches it.
TEST(HelpersTest, OnlyARegularFileIsOpenedForWriting) {
  char pattern[] = "/tmp/zentwriteXXXXXX";
  const std::string root = mkdtemp(pattern);
  // No newline is written, so the byte appended later lands on the same line and one getline reads
  // both.
  std::ofstream(root + "/file") << "kept";
  ASSERT_EQ(0, mkfifo((root + "/fifo").c_str(), 0600));
  // The two FIFOs fail in different ways. A blocking open for writing hangs on one without a
  // reader, and a non-blocking one fails by itself. With a reader the open succeeds, so only a
  // look at the file type can refuse it.
  ASSERT_EQ(0, mkfifo((root + "/read-fifo").c_str(), 0600));
  // O_NONBLOCK lets this open return although nobody has the FIFO open for writing.
  const int reader = open((root + "/read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The link leads to a regular file, so an open that followed it would succeed and add a second
  // "+" to that file.
  ASSERT_EQ(0, symlink((root + "/file").c_str(), (root + "/link").c_str()));
  ASSERT_EQ(0, mkdir((root + "/folder").c_str(), 0700));
  struct Case {
    const char* name;
    bool opened;
  } cases[] = {{"file", true},       {"new", true},   {"fifo", false},
               {"read-fifo", false}, {"link", false}, {"folder", false}};
  for (const Case& c : cases) {
    // O_CREAT is what makes the "new" case succeed, and O_APPEND keeps the old content of "file"
    // in front of the written byte.
    const int fd =
        FS::OpenRegularForWriting((root + "/" + c.name).c_str(), O_CREAT | O_APPEND, 0600);
    EXPECT_EQ(c.opened, fd >= 0) << c.name;
    if (fd < 0) continue;
    // Non-blocking mode may serve to get past a FIFO during the open, but it must not remain on
    // the descriptor the caller receives.
    EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK) << "the descriptor blocks as usual";
    EXPECT_EQ(1, write(fd, "+", 1));
    close(fd);
  }
  char byte = 0;
  // With no writer read returns 0, and with an idle one it returns -1 because the descriptor does
  // not block. Only a result of 1 would mean that a byte arrived.
  EXPECT_LE(read(reader, &byte, 1), 0) << "nothing went into the FIFO";
  close(reader);
  std::ifstream in(root + "/file");
  std::string text;
  std::getline(in, text);
  // Exactly one "+" shows that the write through "file" arrived and that none came through the
  // link.
  EXPECT_EQ("kept+", text);
  std::system(("rm -rf " + root).c_str());
}

TEST(HelpersTest, TimeSpansCountWholeDaysAndHours) {
  FILETIME ft;
  uint64_t ticks = 116444736000000000ULL + 86400ULL * 10000000ULL * 3;  // 1970-01-04
  // The cast keeps the low 32 bits and the shift below supplies the high ones; the constructor
  // joins them again.
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  CZentTime expiry(ft);
  EXPECT_EQ(3 * 86400, expiry.GetTime());
  // 259200 - 104459 leaves 154741 seconds. That is 1 whole day, and 42 whole hours since 42 * 3600
  // = 151200. GetHours takes the day off again: 42 - 24 = 18.
  CZentTimeSpan left = expiry - CZentTime(86400 + 3600 * 5 + 59);
  EXPECT_EQ(1, left.GetDays());
  EXPECT_EQ(42, left.GetTotalHours());
  EXPECT_EQ(18, left.GetHours());
  // GetTickCount gives calendar time, not time since system start, so any clock set later than
  // 1970-01-04 passes.
  EXPECT_LT(expiry.GetTime(), CZentTime::GetTickCount().GetTime());
}

TEST(HelpersTest, TheLogUploadSendsEachLogOverHttpsAndRefusesOtherwise) {
  char pattern[] = "/tmp/zentlogXXXXXX";
  std::string folder = mkdtemp(pattern);
  std::ofstream(folder + "/tavlendesk.tlg") << "line one\n";
  // Must not be uploaded; the single address expected below shows that the .tlg file alone was
  // picked.
  std::ofstream(folder + "/notes.txt") << "not a log\n";
  VurUrar::LogTransporter::SetLogFolderForTesting(folder);
  VurUrar::StashInfo info{"id1", "key1", "token1", "r1", "bucket", "logs/pc"};
  VurUrar::LogTransporter transporter;

  std::vector<std::string> urls;
  std::string authorization, body;
  // The lambda writes to this test's locals by reference, and uploads do not run on the calling
  // thread. The locals may therefore be read only after WaitForTransport has returned.
  VurUrar::LogTransporter::SetUploader([&](const std::string& url,
                                           const VurUrar::LogTransporter::Headers& headers,
                                           const std::string& b) {
    urls.push_back(url);
    for (const auto& h : headers) {
      if (h.first == "Authorization") authorization = h.second;
      EXPECT_EQ(std::string::npos, h.second.find("key1")) << "the secret key itself is never sent";
    }
    body = b;
    return true;
  });
  // 1 means that the upload was started; whether the server took the file is known only from
  // WaitForTransport.
  EXPECT_EQ(1, transporter.TransportLog(info, 42));
  EXPECT_EQ(1, transporter.WaitForTransport());
  ASSERT_EQ(1u, urls.size());
  EXPECT_EQ("https://bucket.r1.stash.zenvoro.com/logs/pc/42/tavlendesk.tlg", urls[0]);
  EXPECT_EQ("line one\n", body);
  EXPECT_EQ(0u, authorization.find("Stash id1:"));

  // One upload at a time per transporter; the UI thread never waits for it.
  std::promise<void> gate;
  // A shared_future can be copied, which std::function demands of the lambda that captures it; a
  // plain future can only be moved.
  std::shared_future<void> opened = gate.get_future().share();
  VurUrar::LogTransporter::SetUploader(
      [opened](const std::string&, const VurUrar::LogTransporter::Headers&, const std::string&) {
        opened.wait();
        return false;
      });
  // Returns 1 while the uploader still waits at the gate, which shows that the caller is not held
  // up by the transfer.
  EXPECT_EQ(1, transporter.TransportLog(info, 42));
  EXPECT_EQ(-1, transporter.TransportLog(info, 42)) << "an upload is still running";
  // Has to come before WaitForTransport, which would otherwise wait for an uploader that never
  // gets past the gate.
  gate.set_value();
  EXPECT_EQ(0, transporter.WaitForTransport()) << "the server took nothing";

  VurUrar::LogTransporter::SetAddressTemplate(L"http://$BUCKET$.example/$FILE$");
  EXPECT_EQ(-1, transporter.TransportLog(info, 42)) << "plain http is refused";
  EXPECT_EQ(1u, urls.size());
  VurUrar::StashInfo empty;
  // An https template is set again so that the next refusal comes from the empty StashInfo and not
  // from the address.
  VurUrar::LogTransporter::SetAddressTemplate(
      L"https://$BUCKET$.$REGION$.stash.zenvoro.com/$PATH$/$UIN$/$FILE$");
  EXPECT_EQ(-1, transporter.TransportLog(empty, 42));
  // The uploader and the log folder are static settings that outlive the transporter, so both are
  // reset here.
  VurUrar::LogTransporter::SetUploader(nullptr);
  VurUrar::LogTransporter::SetLogFolderForTesting("");
  std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(HelpersTest, TheHangMonitorTakesItsCalls) {
  VurUrar::CHungConfigDB store;
  // No registration call is needed: constructing the object is enough for GetSingletonPtr to
  // return it.
  EXPECT_EQ(&store, VurUrar::CHungConfigDB::GetSingletonPtr());
  std::string config;
  // 0 means that nothing is stored yet; after SetHungConfig the same call returns 1.
  EXPECT_EQ(0, store.GetHungConfig(config));
  store.SetHungConfig("{\"hang\":3000}");
  EXPECT_EQ(1, store.GetHungConfig(config));
  VurUrar::CHungCollect monitor(config);
  monitor.SetMainThreadId(7);
  EXPECT_EQ(0, monitor.StartMonitor(nullptr, 0, "LoginMonitorThread"));
  EXPECT_EQ(0, monitor.OnSystemSuspend(true));
  EXPECT_EQ(0, monitor.Exit());
}

// What an advertisement file gives: the usable ones, and the damaged or unsafe ones that give
// nothing (or lose only their image).
TEST(HelpersTest, AnAdvertisementFileIsCheckedBeforeAnyOfItIsUsed) {
  using VurUrar::CNvAdManager;
  // In a raw string the doubled backslashes stay doubled, and JSON then reads each pair as one.
  // The expected image path below, an ordinary literal, therefore has single backslashes.
  const std::string good =
      R"({"description":"空间翻倍","button":"去看看","url":"https://zenvoro.com/a?x=1",)"
      R"("image":"platformtheme:main\\MainFrame\\ic_vip.png","descriptionStyle":2,"buttonStyle":1})";
  auto config = CNvAdManager::ParseConfig(good);
  ASSERT_TRUE(config);
  EXPECT_EQ("空间翻倍", config->description);
  EXPECT_EQ("去看看", config->buttonText);
  EXPECT_EQ("https://zenvoro.com/a?x=1", config->url);
  EXPECT_EQ(L"platformtheme:main\\MainFrame\\ic_vip.png", config->image);
  EXPECT_EQ(2u, config->descriptionStyle);
  EXPECT_EQ(1u, config->buttonStyle);
  EXPECT_TRUE(config->Right());

  // Usable, but the image is not a theme picture: it is left out.
  for (const char* image : {"/etc/passwd", "platformtheme:../../x.png", "file:///x.png"}) {
    auto c = CNvAdManager::ParseConfig(
        std::string(R"({"description":"d","button":"b","url":"http://h/","image":")") + image + "\"}");
    // A refused image does not cost the advertisement its text and address; only the image field
    // ends up empty.
    ASSERT_TRUE(c) << image;
    EXPECT_TRUE(c->image.empty()) << image;
  }

  // One byte past the limit, the shortest text that has to be refused for its length.
  const std::string tooLong(CNvAdManager::kMaxTextBytes + 1, 'x');
  // Each row has one defect, named in why, and must give no advertisement at all. The javascript
  // row needs the delimiter j because its text contains a parenthesis followed by a quote, which
  // would end a plain raw string.
  const struct {
    const char* why;
    std::string bytes;
  } refused[] = {
      {"empty", ""},
      {"not JSON", "description=x"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"an array", "[1,2,3]"},
      {"no address", R"({"description":"d","button":"b"})"},
      {"no text", R"({"button":"b","url":"https://h/"})"},
      {"text not a string", R"({"description":7,"button":"b","url":"https://h/"})"},
      {"another scheme", R"j({"description":"d","button":"b","url":"javascript:alert(1)"})j"},
      {"a file address", R"({"description":"d","button":"b","url":"file:///etc/passwd"})"},
      {"a space in the address", R"({"description":"d","button":"b","url":"https://h/ x"})"},
      {"only the scheme", R"({"description":"d","button":"b","url":"https://"})"},
      {"a text too long", R"({"description":")" + tooLong + R"(","button":"b","url":"https://h/"})"},
      {"bytes that are no UTF-8", "{\"description\":\"\xff\xfe\",\"button\":\"b\",\"url\":\"https://h/\"}"},
      {"a NUL inside", std::string("{\"description\":\"a\\u0000b\",\"button\":\"b\",\"url\":\"https://h/\"}")},
      {"too deep", std::string(200, '[') + std::string(200, ']')},
      {"too big", std::string(CNvAdManager::kMaxFileBytes + 1, ' ')},
  };
  for (const auto& r : refused) EXPECT_FALSE(CNvAdManager::ParseConfig(r.bytes)) << r.why;
  // Every prefix of a good file, and the good file with each byte turned, gives a usable
  // advertisement or nothing (the sanitizer build watches the reads).
  for (size_t n = 0; n < good.size(); ++n) {
    auto c = CNvAdManager::ParseConfig(good.substr(0, n));
    if (c) {
      EXPECT_TRUE(c->Right());
    }
    std::string turned = good;
    // 0xA5 is not zero, so the byte always changes. Its top bit is set, so ASCII leaves the ASCII
    // range: '{' (0x7B) becomes 0xDE.
    turned[n] = static_cast<char>(turned[n] ^ 0xA5);
    c = CNvAdManager::ParseConfig(turned);
    if (c) {
      EXPECT_TRUE(c->Right());
    }
  }
}

// The ad manager reads its file from the product's data folder on the next turn of the loop
// and delivers there; without a file, or once the manager is gone, nothing is delivered.
TEST(HelpersTest, TheAdManagerDeliversTheFilesAdvertisementOnTheLoopAndNeverAfterItIsGone) {
  char pattern[] = "/tmp/zentadsXXXXXX";
  const std::string root = mkdtemp(pattern);
  const char* oldData = getenv("XDG_DATA_HOME");
  // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards oldData
  // serves only to tell whether the variable was set.
  const std::string kept = oldData ? oldData : "";
  // Must precede ConfigPath and every fetch, so that they look in the temporary folder and not in
  // the user's own data.
  setenv("XDG_DATA_HOME", root.c_str(), 1);
  const std::string path = VurUrar::CNvAdManager::ConfigPath();
  EXPECT_EQ(root + "/Zenvoro/TavlenDesk/advertising.json", path);

  std::vector<std::string> delivered;
  auto fetch = [&delivered](VurUrar::CNvAdManager& ads) {
    ads.FetchNalvoAd([&delivered](std::shared_ptr<VurUrar::CNvBarConfig> c) {
      // A null advertisement would be recorded as "null", so an empty list means that the callback
      // was not called at all.
      delivered.push_back(c ? c->description : "null");
    });
  };
  // Runs fn as a task of a UI loop, then the loop's turns up to a quit posted after it.
  auto onLoop = [](std::function<void()> fn) {
    struct Step : VurUrar::CTask {
      explicit Step(std::function<void()> f) : fn(std::move(f)) {}
      void Run() override {
        fn();
        // Posted only once fn has returned, so that a delivery which fn put on the loop runs
        // before the quit ends Run.
        VurUrar::CMessageLoop::Current()->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
      }
      std::function<void()> fn;
    };
    // Each call has its own loop, which is gone when onLoop returns; a delivery that has not run
    // by then cannot reach a later step.
    VurUrar::CMessageLoopUI loop;
    loop.PostTask(new Step(std::move(fn)), 0);
    loop.Run();
  };
  auto ads = std::make_unique<VurUrar::CNvAdManager>();
  onLoop([&] { fetch(*ads); });  // no file yet
  EXPECT_TRUE(delivered.empty());
  // The folder is made only now, so the first fetch met a missing folder as well as a missing
  // file.
  std::system(("mkdir -p '" + root + "/Zenvoro/TavlenDesk'").c_str());
  std::ofstream(path) << R"({"description":"d1","button":"b","url":"https://h/"})";
  onLoop([&] {
    fetch(*ads);
    EXPECT_TRUE(delivered.empty());  // not before the loop turns
  });
  EXPECT_EQ((std::vector<std::string>{"d1"}), delivered);
  ads->ReportNalvoAd(101);
  onLoop([&] {
    fetch(*ads);
    // Destroys the manager between the fetch and the loop's next turn, while the delivery is still
    // outstanding. The count of 1 below shows that it was dropped.
    ads.reset();  // gone before its delivery runs
  });
  EXPECT_EQ(1u, delivered.size());

  // A file over the bound is not read.
  std::ofstream(path) << R"({"description":"d2","button":"b","url":"https://h/"})"
                      << std::string(VurUrar::CNvAdManager::kMaxFileBytes, ' ');
  // The text before the padding is a valid advertisement and JSON allows trailing spaces, so the
  // size alone keeps "d2" from being delivered.
  ads = std::make_unique<VurUrar::CNvAdManager>();
  onLoop([&] { fetch(*ads); });
  EXPECT_EQ(1u, delivered.size());
  // An unset variable and an empty one are different states, so a variable that was not set before
  // is removed again.
  if (oldData)
    setenv("XDG_DATA_HOME", kept.c_str(), 1);
  else
    unsetenv("XDG_DATA_HOME");
  std::system(("rm -rf '" + root + "'").c_str());
}

TEST(HelpersTest, AnObjectIsCreatedFromAModuleFileByItsFullPathOnly) {
  std::wstring path = winplat::Utf8ToWide(TEST_MODULE_PATH);
  CLSID clsid;
  ASSERT_TRUE(com::IdFromText(TEST_COUNTER_CLSID, &clsid));
  ITestCounter* counter = nullptr;
  ASSERT_EQ(S_OK, Util::Com::CreateObjectFromDllFile(path.c_str(), clsid, __uuidof(ITestCounter),
                                                     reinterpret_cast<void**>(&counter)));
  EXPECT_EQ(1, counter->Next());
  // The counter's code lives in the loaded module, so its reference has to go before the module
  // can count as unused and be freed below.
  counter->Release();
  EXPECT_EQ(1, com::FreeUnusedModules());

  void* none = nullptr;
  EXPECT_EQ(E_INVALIDARG,
            Util::Com::CreateObjectFromDllFile(L"test_module.so", clsid, IID_IUnknown, &none))
      << "a bare name would go through the search path";
  // A full path passes the check of its form, so a missing file is reported with its own code and
  // not as E_INVALIDARG.
  EXPECT_EQ(CO_E_DLLNOTFOUND, Util::Com::CreateObjectFromDllFile(L"/nonexistent/Gatewise.so", clsid,
                                                                 IID_IUnknown, &none));
  // The loader could find this library by its bare name, so the null result comes from the rule
  // that demands a full path.
  EXPECT_EQ(nullptr, Util::Sys::SafeLoadLibrary(L"libc.so.6"));
  HMODULE module = Util::Sys::SafeLoadLibrary(path.c_str());
  ASSERT_NE(nullptr, module);
  EXPECT_NE(nullptr, Util::Sys::GetProcAddress(module, "DllGetClassObject"));
  Util::Sys::FreeLibrary(module);

  CZentStringW appData;
  EXPECT_TRUE(Util::Sys::GetSpecialFolderPath(0x001A, appData));
  EXPECT_FALSE(appData.IsEmpty());
  EXPECT_TRUE(Util::Sys::IsVista());
}

}  // namespace
