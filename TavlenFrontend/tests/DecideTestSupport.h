#pragma once
// What the deciding windows' tests share: a temporary home with a signed-in account, its
// settings model and sync folder, the view registry with a stand-in main window, the library's
// layouts and images mounted, and the daemon requests recorded instead of sent.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "TavlenFrontend/SourcePaths.h"
#include "FrontendTestSupport.h"
#include "LinkTestSupport.h"
#include "TavlenFrontend/CommonCtrls/ControlClasses.h"
#include "TavlenFrontend/decide/DecideLink.h"
#include "TavlenFrontend/decide/DecideSupport.h"
#include "TavlenFrontend/helpers/TkImageMask.h"
#include "TavlenFrontend/helpers/TkLog.h"
#include "TavlenFrontend/settings/ConfigData.h"
#include "TavlenFrontend/src/DiskViewMgr.h"
#include "common/AccountFacts.h"
#include "common/ConfigCenter.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentData.h"
#include "platform/zentcommon/ZentSettings.h"

namespace decidetest {

using VurUrar::GUI::CDiskViewMgr;
using VurUrar::GUI::CVeldView;
using VurUrar::GUI::DiskViewPtr;

// The main window's stand-in: a plain window at a rectangle.
class CFakeMain : public CVeldView {
 public:
  explicit CFakeMain(const CZentStringW& id) : CVeldView(id) {}
  ~CFakeMain() override {
    if (m_root) m_root->Destroy();
  }
  void CreateInternal(void*) override {
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:DialogWnd.xml|MessageWnd", &m_root);
  }
  void GetRootElement(IVeldElement** root) override {
    if (m_root) m_root.CopyTo(root);
  }
  void Show(int command) override {
    CZentComPtr<IVeldStandardWin> w;
    m_root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&w));
    w->ShowWindow(command);
  }
  CZentComPtr<IVeldElement> m_root;
};

struct Sent {
  std::vector<std::string> queries;  // "path|type"
  int quits = 0;
  int syncPathChanges = 0;
  std::vector<bool> interruptAnswers;
  int historyDeletes = 0;
  int historyAnswer = 0;
  std::function<void()> onDelete;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

class DecideTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    Tavkit::RegisterControlClasses();
    const std::string theme = TAVLEN_FRONTEND_THEME;
    FS::AddFileSystem(FS::kFolderFileSystem, std::wstring(theme.begin(), theme.end()).c_str(),
                      L"platformtheme:");
    home_ = winplat::HomeFolder();
    static int round = 0;
    ++round;
    service_.Attach(ZentSettings::CreateSettingService(home_ + "/settings-" + std::to_string(round)));
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), service_);
    static int64_t next = 880000;
    uin_ = ++next;
    Util::Contact::SetSelfUin(uin_);
    config_.reset(new VurUrar::CConfigData);
    config_->Initialize(uin_, L"nick");
    center_.reset(new VurUrar::CConfigCenter);
    sync_ = home_ + "/sync-" + std::to_string(round);
    mkdir(sync_.c_str(), 0700);
    config_->SetSyncPath(CZentStringW(std::wstring(sync_.begin(), sync_.end())));
    config_->SetSyncPath();
    mgr_.reset(new CDiskViewMgr);
    auto* delegate = new VurUrar::GUI::CVeldViewFactory;
    delegate->AddCreator(L"VurUrarMain", &VurUrar::GUI::CVeldViewFactory::CreateOf<CFakeMain>);
    factory_.reset(new VurUrar::GUI::CDiskViewFactory(delegate));
    auto& d = VurUrar::GUI::decide::Daemon();
    Sent* sent = &sent_;
    d.QueryDirInfo = [sent](const std::string& p, int t) {
      sent->queries.push_back(p + "|" + std::to_string(t));
    };
    d.UserSyncPathChange = [sent] {
      ++sent->quits;
      if (auto* c = VurUrar::CConfigCenter::GetSingletonPtr()) c->SetServerSyncPathChanged(1);
    };
    d.SyncPathChange = [sent] { ++sent->syncPathChanges; };
    d.SyncInterruptResult = [sent](bool go) { sent->interruptAnswers.push_back(go); };
    d.DeleteHistory = [sent](std::function<void(int)> done) {
      ++sent->historyDeletes;
      if (sent->onDelete) sent->onDelete();
      done(sent->historyAnswer);
    };
    Tavkit::SetLogObserverForTesting(
        [this](const std::wstring& module, const std::wstring& text) {
          logs_.push_back(module + L": " + text);
        });
  }
  void TearDown() override {
    Tavkit::SetLogObserverForTesting(nullptr);
    VurUrar::GUI::decide::ResetDaemonRequests();
    mgr_.reset();
    factory_.reset();
    center_.reset();
    config_.reset();
    Util::Core::GetPlatformCore()->RegisterService(ZentSettingServiceId(), nullptr);
    FS::RemoveFileSystem(L"platformtheme:");
    ToolkitTest::TearDown();
  }
  bool Logged(const std::wstring& text) const {
    for (const auto& l : logs_)
      if (l.find(text) != std::wstring::npos) return true;
    return false;
  }
  // The main window's stand-in, shown at a screen rectangle.
  CFakeMain* ShowMain(RECT rect) {
    mgr_->ShowView(L"MainWindow@VurUrarMain", 5, nullptr, nullptr);
    auto* main = dynamic_cast<CFakeMain*>(mgr_->FindView(L"MainWindow@VurUrarMain").get());
    main->m_root->SetRect(&rect);
    return main;
  }
  std::wstring WideSync() const { return std::wstring(sync_.begin(), sync_.end()); }

  std::string home_;
  std::string sync_;
  int64_t uin_ = 0;
  CZentComPtr<IZentSettingService> service_;
  std::unique_ptr<VurUrar::CConfigData> config_;
  std::unique_ptr<VurUrar::CConfigCenter> center_;
  std::unique_ptr<CDiskViewMgr> mgr_;
  std::unique_ptr<VurUrar::GUI::CDiskViewFactory> factory_;
  Sent sent_;
  std::vector<std::wstring> logs_;
};

}  // namespace decidetest

namespace decidetest {

// Turns this thread's UI loop from inside one of its tasks until done() holds (at most 5 s).
inline void TurnUntil(const std::function<bool()>& done) {
  linktest::Spin(*VurUrar::CMessageLoop::Current(), done, 5000);
}

// PNG bytes of a picture whose pixels paint(x, y, rgba) fills (written through a scratch file
// in the home folder).
inline std::string PngBytes(uint32_t width, uint32_t height,
                            const std::function<void(int, int, uint8_t*)>& paint) {
  Tavkit::RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) paint(x, y, &image.pixels[(y * width + x) * 4]);
  const std::string path = winplat::HomeFolder() + "/picture-source.png";
  if (!Tavkit::GetEncoderAndSave(image, CZentStringW(Util::Convert::Utf8ToWS(path).Std())))
    return std::string();
  return ReadFile(path);
}

// An account's picture as a service hands it out: a white head and shoulders on teal, 100x100.
inline std::string AvatarPng() {
  return PngBytes(100, 100, [](int x, int y, uint8_t* p) {
    const int hx = x - 50, hy = y - 40, bx = x - 50, by = y - 105;
    const bool person = hx * hx + hy * hy < 18 * 18 || bx * bx + by * by * 2 < 42 * 42;
    p[0] = person ? 0xFF : static_cast<uint8_t>(0x1A + y / 4);
    p[1] = person ? 0xFF : static_cast<uint8_t>(0x9E - y / 5);
    p[2] = person ? 0xFF : 0xB0;
    p[3] = 0xFF;
  });
}

// A membership badge: a gold pill with a white diamond, 40x16.
inline std::string BadgePng() {
  return PngBytes(40, 16, [](int x, int y, uint8_t* p) {
    const int cx = x < 8 ? 8 - x : x > 31 ? x - 31 : 0, cy = y * 2 - 15;
    if (cx * cx * 4 + cy * cy > 15 * 15) return;
    const bool diamond = std::abs(x - 12) + std::abs(2 * y - 15) / 2 < 5;
    p[0] = diamond ? 0xFF : 0xF2;
    p[1] = diamond ? 0xFF : 0xA9;
    p[2] = diamond ? 0xFF : 0x1C;
    p[3] = 0xFF;
  });
}

// Runs the steps as successive tasks of one UI loop, so that tasks a step posts (listings
// applied on a later turn) run before the next step; then ends the loop.
inline void RunSteps(std::vector<std::function<void()>> steps) {
  struct Step : VurUrar::CTask {
    Step(std::vector<std::function<void()>>* all, size_t i) : all(all), i(i) {}
    void Run() override {
      (*all)[i]();
      VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Current();
      if (i + 1 < all->size())
        loop->PostTask(new Step(all, i + 1), 0);
      else
        loop->PostTask(new VurUrar::CMessageLoop::QuitTask, 0);
    }
    std::vector<std::function<void()>>* all;
    size_t i;
  };
  VurUrar::CMessageLoopUI loop;
  loop.PostTask(new Step(&steps, 0), 0);
  loop.Run();
}

}  // namespace decidetest
