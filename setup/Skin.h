#pragma once
// The installer's skin: the images of the skin folder, the wizard window (layout
// "platformxtml:Setup.xml|SetupWnd", 520 x 440) whose views the page builders show, the page
// state and the check states the script reads back.  Everything runs on the installer's window
// thread; only the picture list of the install page is shared (under PictureLock()).
#include <mutex>
#include <string>
#include <vector>

#include "platform/veld/VeldInterfaces.h"
#include "platform/win/message_queue.h"

namespace setup {

enum PageState {
  kNoPage = 0,
  kWelcome = 1,
  kLicence = 2,
  kOptions = 3,
  kInstalling = 4,
  kFinished = 5
};

// Control ids of the wizard, by role.
namespace ctl {
constexpr int kMinimize = 929, kClose = 930, kInstall = 931, kLicenceCheck = 932,
              kOptionsLink = 933;
constexpr int kTitle = 945, kAgree = 946, kLicenceLink = 947, kWarning = 948, kHidden = 949;
constexpr int kBrowse = 961, kLicenceBack = 963, kOption1 = 964, kOption2 = 965, kOption3 = 966;
constexpr int kOptionsBack = 967, kOptionsInstall = 968, kFolderHeading = 978, kOptionLabel1 = 979;
constexpr int kOptionLabel2 = 980, kOptionLabel3 = 981, kOptionsHeading = 982, kPathEdit = 983;
constexpr int kPercent = 993, kLicenceText = 1000, kFinish = 1009, kFinishClose = 1010;
constexpr int kStatusText = 1037;  // the engine's status line on the outer window
}  // namespace ctl

// Engine messages.
constexpr UINT kNextPageMessage = WM_USER + 8;  // 1032, wParam 1
constexpr UINT kWmSysCommand = 0x0112;
constexpr WPARAM kScMinimize = 0xF020;

struct SkinImage {
  bool loaded = false;
  int width = 0;
  int height = 0;
};

// The size of a loaded skin image (all zero when it failed to load).
SkinImage SkinImageOf(const std::wstring& fileName);  // "\\btn_l_normal.png"
size_t LoadedImageCount();
// The PNG's size from its header; false when the file is not a readable PNG.
bool ReadPngSize(const std::string& path, int* width, int* height);

PageState CurrentPageState();
void SetPageState(PageState state);
// The wizard window, null before InitSkin.
IVeldElement* SkinWindow();
IVeldElement* ControlOf(int id);
std::wstring WindowTitle();

// Layouts: $TAVLEN_SETUP_LAYOUTS, else the installed folder.
std::wstring LayoutFolder();
// Mounts the layouts and the skin folder and readies the toolkit (once per process).
void PrepareToolkit(const std::wstring& skinFolder);

std::mutex& PictureLock();

}  // namespace setup
