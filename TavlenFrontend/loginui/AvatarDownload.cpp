// Account pictures: cache names, the address, and the download that makes a picture round.
#include "TavlenFrontend/loginui/AvatarDownload.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkImageMask.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilPath.h"
#include "platform/veld/VeldUtil.h"
#include "platform/win/codepage.h"
#include "platform/zentcommon/ZentFS.h"

namespace VurUrar {
namespace GUI {

namespace {

const char kAvatarHost[] = "avatar.zenvoro.com";
const wchar_t kAvatarMask[] = L"platformtheme:login\\UserPicMask.png";

std::mutex g_fetcherLock;
AvatarFetcher g_fetcher;

int32_t FetchWithLibrary(const std::string& url, const std::wstring& path,
                         std::function<void(bool)> done) {
  auto* completion = new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(
      [done](int32_t, ZENTHTTPRESPONSE result) { done(ZentIsSuccess(result) != 0); });
  return ZentBigFileAsyncDownload(url.c_str(), nullptr, path.c_str(), completion, nullptr,
                                  nullptr, nullptr, false, true);
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Whether the file holds a PNG picture the toolkit takes (bounded, signature checked).
bool IsAcceptablePicture(const std::wstring& path) {
  std::ifstream in(winplat::WideToUtf8(path), std::ios::binary);
  if (!in) return false;
  std::string bytes(veld::kMaxPictureBytes + 1, '\0');
  in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  return veld::IsAcceptablePng(reinterpret_cast<const BYTE*>(bytes.data()),
                               static_cast<size_t>(in.gcount()));
}

}  // namespace

CZentStringW GetAvatarCacheDir() {
  const std::string product = DiskUtil::GetProductFolder(DiskUtil::kProductDataFolder, true);
  if (product.empty()) return CZentStringW();
  const std::string folder = product + "/YomoHead";
  mkdir(folder.c_str(), 0700);
  if (!DiskUtil::IsDirectoryPath(folder)) return CZentStringW();
  return CZentStringW(winplat::Utf8ToWide(folder));
}

CZentStringW AvatarFilePath(const CZentStringW& dir, const CZentStringW& account, bool masked) {
  const std::string name = Sha1Hex(winplat::WideToUtf8(account.Std()));
  return CZentStringW(dir.Std() + L"/" + winplat::Utf8ToWide(name) +
                      (masked ? L"_rect.png" : L".png"));
}

std::string AvatarAddress(const CZentStringW& account) {
  CZentStringW escaped;
  Tavkit::UrlEncode(account, escaped);
  return std::string("https://") + kAvatarHost + "/g?b=yomo&nk=" +
         winplat::WideToUtf8(escaped.Std()) + "&s=100&t=0";
}

CZentStringW MaskedAvatarPath(const CZentStringW& path) {
  const std::wstring& p = path.Std();
  const size_t slash = p.find_last_of(L'/');
  const size_t dot = p.find_last_of(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
    return CZentStringW(p + L"_rect");
  return CZentStringW(p.substr(0, dot) + L"_rect" + p.substr(dot));
}

void SetAvatarFetcherForTesting(AvatarFetcher fetcher) {
  std::lock_guard<std::mutex> lock(g_fetcherLock);
  g_fetcher = std::move(fetcher);
}

// The HTTP library belongs to the process: the host starts it on the UI thread and ends it at
// teardown.  A download neither starts nor ends it (ending it here stopped every other transfer
// of the process and left the library unusable).
CAvatarHttpDownload::CAvatarHttpDownload(Form form) : m_form(form) {}

CAvatarHttpDownload::~CAvatarHttpDownload() = default;

void CAvatarHttpDownload::SetImage(IVeldImage* image) { m_image = image; }

void CAvatarHttpDownload::SetDoneCallback(std::function<void(bool)> done) {
  m_done = std::move(done);
}

void CAvatarHttpDownload::Finish(bool shown) {
  std::function<void(bool)> done;
  done.swap(m_done);  // once; the callback may destroy this object
  if (done) done(shown);
}

void CAvatarHttpDownload::Download(const CZentStringW& address, const CZentStringW& path) {
  if (m_retries == 0) {
    m_address = address;
    m_path = path;
  }
  const std::string url = winplat::WideToUtf8(m_address.Std());
  // Only https; anything else is given up at once, without a transfer.
  if (url.compare(0, 8, "https://") != 0) {
    Finish(false);
    return;
  }
  AvatarFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(g_fetcherLock);
    fetcher = g_fetcher;
  }
  LifetimeChecker checker = m_lifetime.MakeChecker();
  auto done = [this, checker](bool success) {
    if (checker.IsAlive()) OnDownloadComplete(0, success);
  };
  const int32_t task = fetcher ? fetcher(url, m_path.Std(), done)
                               : FetchWithLibrary(url, m_path.Std(), done);
  // Without the library (not started) nothing will complete: an attempt that failed at once.
  if (!fetcher && task == 0) OnDownloadComplete(0, false);
}

void CAvatarHttpDownload::OnDownloadComplete(int, bool success) {
  if (success && DiskUtil::IsFileExist(m_path.Std())) {
    if (m_form == Form::kAsIs) {
      // The server's bytes are shown only as a bounded PNG; anything else is not kept.
      if (IsAcceptablePicture(m_path.Std())) {
        if (m_image) m_image->SetImage((L"OSRoot:" + m_path.Std()).c_str());
        Finish(true);
        return;
      }
      std::remove(winplat::WideToUtf8(m_path.Std()).c_str());
      Finish(false);
      return;
    }
    const CZentStringW masked = MaskedAvatarPath(m_path);
    CZentStringW mask;
    if (FS::ConvertToPureFile(kAvatarMask, mask) && Tavkit::ApplyImageMask(m_path, mask, masked)) {
      if (m_image) m_image->SetImage((L"OSRoot:" + masked.Std()).c_str());
      Finish(true);
      return;
    }
  }
  if (m_form == Form::kRound && m_retries < kMaxRetries) {
    ++m_retries;  // counted first: a completion may come back inside the call
    Download(m_address, m_path);
    return;
  }
  Finish(false);
}

}  // namespace GUI
}  // namespace VurUrar
