#pragma once
// Account pictures of the fast-login list: the cache folder, the cache names and the address
// of an account's picture, and CAvatarHttpDownload, which fetches one picture, makes it round
// with the theme's mask and shows it in an image element.  A membership badge is fetched the
// same way into the same folder and shown as it is (Form::kAsIs).
//
//   CAvatarHttpDownload* d = new CAvatarHttpDownload;    // owned by the list
//   d->SetImage(avatarImage);
//   d->Download(AvatarAddress(account), AvatarFilePath(GetAvatarCacheDir(), account, false));
//
//   CAvatarHttpDownload badge(CAvatarHttpDownload::Form::kAsIs);
//   badge.SetImage(badgeImage);
//   badge.SetDoneCallback([](bool shown) { ... });       // once, when the download ends
//   badge.Download(badgeAddress, badgePath);
//
// Addresses and names never carry the account text as it is: the address takes it escaped, over
// https only, and the cache names are the hex SHA-1 of its UTF-8, so no text leaves the folder.
// A completion that arrives after its download object is gone does nothing (LifetimeToken).  A
// failed attempt is tried again, at most three times.  UI thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "TavlenFrontend/frontend_export.h"
#include "platform/veld/VeldInterfaces.h"
#include "platform/zentcommon/ZentComPtr.h"
#include "platform/zentcommon/ZentString.h"

namespace VurUrar {
namespace GUI {

// The shared alive flag of an object whose callbacks may outlive it: checkers made from the
// token answer false once the token is gone.
class TAVLEN_FRONTEND_EXPORT LifetimeToken {
 public:
  LifetimeToken() : m_alive(std::make_shared<char>(1)) {}
  class Checker {
   public:
    explicit Checker(const std::shared_ptr<char>& alive) : m_alive(alive) {}
    bool IsAlive() const { return !m_alive.expired(); }

   private:
    std::weak_ptr<char> m_alive;
  };
  Checker MakeChecker() const { return Checker(m_alive); }

 private:
  std::shared_ptr<char> m_alive;
};
typedef LifetimeToken::Checker LifetimeChecker;

// "<product data folder>/YomoHead" (0700, made with its parents); empty when it cannot be made.
TAVLEN_FRONTEND_EXPORT CZentStringW GetAvatarCacheDir();
// "<dir>/<sha1 hex of the account text>.png", or "..._rect.png" for the round picture.
TAVLEN_FRONTEND_EXPORT CZentStringW AvatarFilePath(const CZentStringW& dir,
                                                   const CZentStringW& account, bool masked);
// https://<avatar host>/g?b=yomo&nk=<escaped account>&s=100&t=0
TAVLEN_FRONTEND_EXPORT std::string AvatarAddress(const CZentStringW& account);
// The path with "_rect" before its last "." (of the file name); "_rect" appended without one.
TAVLEN_FRONTEND_EXPORT CZentStringW MaskedAvatarPath(const CZentStringW& path);

// Starts one transfer of the address into the file and calls done(success) on the UI thread
// later; the task id, 0 when nothing started.
typedef std::function<int32_t(const std::string& url, const std::wstring& path,
                              std::function<void(bool success)> done)>
    AvatarFetcher;
// Tests replace the transfer (null: the HTTP client library's big-file download; the library
// is the process's, started by the host, and an attempt fails at once while it is not).
TAVLEN_FRONTEND_EXPORT void SetAvatarFetcherForTesting(AvatarFetcher fetcher);

class TAVLEN_FRONTEND_EXPORT CAvatarHttpDownload {
 public:
  static constexpr int kMaxRetries = 3;
  // kRound: an account picture, made round with the theme's mask, tried again on failure.
  // kAsIs: a badge, shown as downloaded; a failed attempt is given up at once.
  enum class Form { kRound, kAsIs };

  explicit CAvatarHttpDownload(Form form = Form::kRound);
  ~CAvatarHttpDownload();
  CAvatarHttpDownload(const CAvatarHttpDownload&) = delete;
  CAvatarHttpDownload& operator=(const CAvatarHttpDownload&) = delete;

  void SetImage(IVeldImage* image);
  // Called once when the download ends: true when the picture was shown, false when it was
  // given up (an address other than https included).  Never after this object is gone.
  void SetDoneCallback(std::function<void(bool shown)> done);
  void Download(const CZentStringW& address, const CZentStringW& path);
  void OnDownloadComplete(int taskId, bool success);
  int GetRetryCount() const { return m_retries; }

 private:
  void Finish(bool shown);

  Form m_form;
  CZentComPtr<IVeldImage> m_image;
  std::function<void(bool)> m_done;
  int m_retries = 0;
  CZentStringW m_path;
  CZentStringW m_address;
  LifetimeToken m_lifetime;
};

}  // namespace GUI
}  // namespace VurUrar
