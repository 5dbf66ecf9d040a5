#pragma once
// The updater's own texts by number (its string table; the numbers are the window's and the
// confirmation dialog's text ids).  UpdaterText(104) is a printf-style template for one
// unsigned number ("%u").
#include <string>

namespace VurUrar {
namespace Update {

namespace Text {
constexpr int kCollecting = 103;
constexpr int kDownloading = 104;  // "%u"
constexpr int kCaption = 105;
constexpr int kFailed = 106;
constexpr int kOfficialLink = 107;
constexpr int kLinkText = 108;
constexpr int kPortal = 109;
constexpr int kSlowLinkText = 110;
constexpr int kDownloaded = 111;
constexpr int kInstalled = 112;
constexpr int kUpToDateNotes = 113;
constexpr int kOffer = 114;
constexpr int kUpToDate = 115;  // "$Ver$"
constexpr int kInstall = 116;
constexpr int kUpgrade = 117;
constexpr int kDone = 120;
constexpr int kNewFeatures = 121;
constexpr int kNewestVersion = 122;
constexpr int kInstalling = 123;  // "%u"
constexpr int kTipsTitle = 124;
constexpr int kCloseProcess = 125;
constexpr int kMustUpgrade = 127;
constexpr int kForcedQuestion = 130;
constexpr int kConfirm = 131;
constexpr int kCancel = 132;
constexpr int kCurrentVersion = 140;
constexpr int kBadArguments = 141;
}  // namespace Text

std::wstring UpdaterText(int id);
// A template with one "%u" filled with the number.
std::wstring UpdaterTextNumber(int id, unsigned number);

}  // namespace Update
}  // namespace VurUrar
