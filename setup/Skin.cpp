// The skin: images, the wizard window, InitSkin and UnInitSkin.
#include "setup/Skin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "platform/veld/VeldLayout.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/codepage.h"
#include "platform/win/install_prefix.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentFS.h"
#include "setup/Pages.h"
#include "setup/PluginFrame.h"

namespace setup {
namespace {

// The skin's images in their load order; names keep their leading separator.
const wchar_t* const kImageNames[] = {
    L"\\bg_setup.png",
    L"\\btn_gary_mini_normal.png",
    L"\\btn_gary_mini_hover.png",
    L"\\btn_gary_mini_click.png",
    L"\\btn_gary_close_normal.png",
    L"\\btn_gary_close_hover.png",
    L"\\btn_gary_close_click.png",
    L"\\btn_l_normal.png",
    L"\\btn_l_hover.png",
    L"\\btn_l_click.png",
    L"\\btn_l_disable.png",
    L"\\btn_s_normal.png",
    L"\\btn_s_hover.png",
    L"\\btn_s_click.png",
    L"\\btn_s_white_normal.png",
    L"\\btn_s_white_hover.png",
    L"\\btn_s_white_click.png",
    L"\\btn_white_rightangle.png",
    L"\\btn_checked.png",
    L"\\btn_unchecked.png",
    L"\\btn_checked_hover.png",
    L"\\btn_unchecked_hover.png",
    L"\\tip.png",
    L"\\setting_1.png",
    L"\\setting_2.png",
    L"\\setting_3.png",
    L"\\setting_4.png",
    L"\\arrow_right.png",
    L"\\sync_progress_bg.png",
    L"\\sync_progress.png",
};
// Limit on the folder plus image name, terminator not counted. With "\bg_setup.png" (13
// characters) a folder of 247 gives 260 and is read; one of 248 gives 261 and the image stays
// unloaded.
constexpr size_t kMaxImagePath = 260;

// The state shared by the exports and the accessors below. The images are keyed by name with the
// leading backslash, and the smart pointer holds the wizard window until InitSkin or UnInitSkin
// clears it.
struct Skin {
  std::map<std::wstring, SkinImage> images;
  std::wstring title;
  std::wstring folder;
  CZentComPtr<IVeldElement> window;
  PageState state = kNoPage;
};

Skin& TheSkin() {
  static Skin* skin = new Skin;  // lives to the process's end, as the engine keeps the library
  return *skin;
}

// Maps control ids to the element names of the layout, so a name changed in Setup.xml must change
// here too. kStatusText has no entry because it lives on the outer window; ControlOf therefore
// gives null for it.
const std::map<int, const wchar_t*>& ControlNames() {
  static const std::map<int, const wchar_t*> names = {
      {ctl::kMinimize, L"MinimizeButton"},
      {ctl::kClose, L"CloseButton"},
      {ctl::kInstall, L"InstallButton"},
      {ctl::kLicenceCheck, L"LicenceCheck"},
      {ctl::kOptionsLink, L"OptionsLink"},
      {ctl::kTitle, L"TitleLabel"},
      {ctl::kAgree, L"AgreeLabel"},
      {ctl::kLicenceLink, L"LicenceLink"},
      {ctl::kWarning, L"LicenceWarning"},
      {ctl::kHidden, L"HiddenLabel"},
      {ctl::kBrowse, L"BrowseButton"},
      {ctl::kLicenceBack, L"LicenceBackButton"},
      {ctl::kOption1, L"OptionCheck1"},
      {ctl::kOption2, L"OptionCheck2"},
      {ctl::kOption3, L"OptionCheck3"},
      {ctl::kOptionsBack, L"OptionsBackButton"},
      {ctl::kOptionsInstall, L"OptionsInstallButton"},
      {ctl::kFolderHeading, L"FolderHeading"},
      {ctl::kOptionLabel1, L"OptionLabel1"},
      {ctl::kOptionLabel2, L"OptionLabel2"},
      {ctl::kOptionLabel3, L"OptionLabel3"},
      {ctl::kOptionsHeading, L"OptionsHeading"},
      {ctl::kPathEdit, L"PathEdit"},
      {ctl::kPercent, L"PercentLabel"},
      {ctl::kLicenceText, L"LicenceText"},
      {ctl::kFinish, L"FinishButton"},
      {ctl::kFinishClose, L"FinishCloseButton"},
  };
  return names;
}

// Reads only the size of each image, not its pixels. A name gets its map entry even when its file
// is missing, unreadable or over the path limit; loaded is then false and both sizes are 0.
void LoadImages(const std::wstring& folder) {
  Skin& skin = TheSkin();
  skin.images.clear();
  for (const wchar_t* name : kImageNames) {
    SkinImage image;
    std::wstring path = folder + name;
    if (path.size() <= kMaxImagePath) {
      // name + 1 skips the backslash and "/" takes its place, so the opened path is as long as the
      // one just checked.
      std::string file = winplat::WideToUtf8(folder + L"/" + (name + 1));
      image.loaded = ReadPngSize(file, &image.width, &image.height);
    }
    skin.images[name] = image;
  }
}

}  // namespace

// The 24 bytes read are just enough: 8 of signature, 4 of chunk length, "IHDR" at 12, the width at
// 16 and the height at 20. The outputs are written only on success, so on failure the caller's
// values stay as they were.
bool ReadPngSize(const std::string& path, int* width, int* height) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  unsigned char head[24];
  size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n != sizeof head || std::memcmp(head, kSignature, 8) != 0 ||
      std::memcmp(head + 12, "IHDR", 4) != 0)
    return false;
  // PNG stores numbers with the high byte first: 00 00 02 08 gives 2 * 256 + 8 = 520. The first
  // byte is widened to unsigned before the shift, since 0x80 or more shifted by 24 would not fit
  // an int.
  auto be32 = [&](int at) {
    return (static_cast<uint32_t>(head[at]) << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) |
           head[at + 3];
  };
  uint32_t w = be32(16), h = be32(20);
  // The upper bound also ensures that both values fit the int outputs.
  if (w == 0 || h == 0 || w > 16384 || h > 16384) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return true;
}

// The key must match exactly, backslash and case included. An unknown name gives the same zero
// record as an image that failed to load.
SkinImage SkinImageOf(const std::wstring& fileName) {
  auto it = TheSkin().images.find(fileName);
  return it == TheSkin().images.end() ? SkinImage() : it->second;
}

size_t LoadedImageCount() {
  size_t n = 0;
  for (const auto& image : TheSkin().images) n += image.second.loaded ? 1 : 0;
  return n;
}

PageState CurrentPageState() { return TheSkin().state; }
void SetPageState(PageState state) { TheSkin().state = state; }
IVeldElement* SkinWindow() { return TheSkin().window; }
std::wstring WindowTitle() { return TheSkin().title; }

// Gives a borrowed pointer: child drops its own reference on return, so callers must not release
// it or keep it past the window's destruction. Null before InitSkin, for an id without a name, or
// when the layout has no such element.
IVeldElement* ControlOf(int id) {
  IVeldElement* window = SkinWindow();
  auto it = ControlNames().find(id);
  if (!window || it == ControlNames().end()) return nullptr;
  CZentComPtr<IVeldElement> child;
  window->GetChildByName(it->second, __uuidof(IVeldElement), reinterpret_cast<void**>(&child));
  return child;  // the window keeps its children alive
}

std::wstring LayoutFolder() {
  const char* env = std::getenv("TAVLEN_SETUP_LAYOUTS");
  // A variable that is set but empty counts as unset.
  return winplat::Utf8ToWide(env && *env ? env : winplat::InstalledDataFolder("setup/layouts"));
}

// Only Initialize is limited to one run. The mounts are made on each call, because a later
// InitSkin may bring another skin folder.
void PrepareToolkit(const std::wstring& skinFolder) {
  static bool initialized = false;
  if (!initialized) {
    Util::Veld::Initialize();
    initialized = true;
  }
  FS::AddFileSystem(FS::kFolderFileSystem, LayoutFolder().c_str(), L"platformxtml:");
  if (!skinFolder.empty())
    FS::AddFileSystem(FS::kFolderFileSystem, skinFolder.c_str(), L"tavlenskin:");
}

std::mutex& PictureLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace setup

using namespace setup;

// Takes the skin folder first and the window title second. It may run again: the old window is
// destroyed and the images are read anew. If the layout can't be built, skin.window stays null and
// the script is told nothing.
SETUP_EXPORT(InitSkin) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  Skin& skin = TheSkin();
  skin.folder = PopString(Group::kPages);
  skin.title = PopString(Group::kPages);
  LoadImages(skin.folder);
  PrepareToolkit(skin.folder);
  // Listeners are dropped while the old window still exists; UnInitSkin keeps the same order.
  ForgetPageListeners();
  if (skin.window) skin.window->Destroy();
  skin.window = nullptr;
  veld::ClearLayoutCache();
  CZentComPtr<IVeldElement> window;
  if (SUCCEEDED(Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:Setup.xml|SetupWnd", &window,
                                                       nullptr, nullptr, 0))) {
    CZentComPtr<IVeldStandardWin> standard;
    window->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&standard));
    if (standard) standard->SetTitle(skin.title.c_str());
    skin.window = window;
  }
  // Each installer run starts a fresh log.
  std::string log = InstallLogPath();
  // WriteLog appends, so the lines of an earlier run would otherwise stay in front of this one's.
  if (!log.empty()) unlink(log.c_str());
}

// Resets each image record but keeps its key, so LoadedImageCount gives 0 afterwards. Title,
// folder and page state are left alone. A second call finds no window and does no harm.
SETUP_EXPORT(UnInitSkin) {
  StoreContext(Group::kPages, SETUP_CONTEXT);
  Skin& skin = TheSkin();
  for (auto& image : skin.images) image.second = SkinImage();
  ForgetPageListeners();
  if (skin.window) skin.window->Destroy();
  skin.window = nullptr;
}
