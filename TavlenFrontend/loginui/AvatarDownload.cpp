// Account pictures: cache names, the address, and the download that makes a picture round.
#include "TavlenFrontend/loginui/AvatarDownload.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <mutex>

#include "TavlenFetch/TavlenFetch.h"
#include "TavlenFrontend/helpers/TkConvert.h"
#include "TavlenFrontend/helpers/TkImageMask.h"
#include "base/DiskUtilFile.h"
#include "base/DiskUtilPath.h"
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

CAvatarHttpDownload::CAvatarHttpDownload() { TavlenFetchStartup(); }

CAvatarHttpDownload::~CAvatarHttpDownload() { TavlenFetchCleanup(); }

void CAvatarHttpDownload::SetImage(IVeldImage* image) { m_image = image; }

void CAvatarHttpDownload::Download(const CZentStringW& address, const CZentStringW& path) {
  if (m_retries == 0) {
    m_address = address;
    m_path = path;
  }
  const std::string url = winplat::WideToUtf8(m_address.Std());
  // Only https; anything else counts as an attempt that failed at once, without a transfer.
  if (url.compare(0, 8, "https://") != 0) return;
  AvatarFetcher fetcher;
  {
    std::lock_guard<std::mutex> lock(g_fetcherLock);
    fetcher = g_fetcher;
  }
  LifetimeChecker checker = m_lifetime.MakeChecker();
  auto done = [this, checker](bool success) {
    if (checker.IsAlive()) OnDownloadComplete(0, success);
  };
  if (fetcher)
    fetcher(url, m_path.Std(), done);
  else
    FetchWithLibrary(url, m_path.Std(), done);
}

void CAvatarHttpDownload::OnDownloadComplete(int, bool success) {
  if (success && DiskUtil::IsFileExist(m_path.Std())) {
    const CZentStringW masked = MaskedAvatarPath(m_path);
    CZentStringW mask;
    if (FS::ConvertToPureFile(kAvatarMask, mask) && Tavkit::ApplyImageMask(m_path, mask, masked)) {
      if (m_image) m_image->SetImage((L"OSRoot:" + masked.Std()).c_str());
      return;
    }
  }
  if (m_retries < kMaxRetries) {
    ++m_retries;  // counted first: a completion may come back inside the call
    Download(m_address, m_path);
  }
}

}  // namespace GUI
}  // namespace VurUrar
