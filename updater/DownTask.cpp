/*
 * Downloads the update package and then its signature, and reports to a window through posted
 * messages. CDownTask checks its input, clears the old package and creates a CDownTaskSig, whose
 * callback objects the fetch library calls on the CFetchThread. A finished package leads on to the
 * signature, and the end message waits until that second transfer has ended too. The callbacks
 * hold the CDownTaskSig weakly, so destroying the task silences them.
 */
#include "updater/DownTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <future>

#include "TavlenFetch/TavlenFetch.h"
#include "base/DiskUtilString.h"
#include "base/MessageLoop.h"
#include "base/Thread.h"

namespace VurUrar {
namespace Update {

uint32_t ProgressThousandths(double total, double downloaded) {
  // An unknown total would divide by zero. Otherwise 512 of 2048 bytes gives 512 * 1000 / 2048 =
  // 250.
  if (std::fabs(total) <= 1e-6) return 0;
  return static_cast<uint32_t>(downloaded * 1000.0 / total);
}

std::string SignatureUrl(const std::string& url) {
  // The suffix belongs to the path, so "a.pkg?x=1" becomes "a.pkg.sig?x=1"; a fragment is kept
  // behind it in the same way.
  size_t end = url.find_first_of("?#");
  if (end == std::string::npos) return url + ".sig";
  return url.substr(0, end) + ".sig" + url.substr(end);
}

namespace {

class FunctionTask : public CTask {
 public:
  explicit FunctionTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

}  // namespace

struct CFetchThread::Impl {
  CThreadDefault thread{"UpdaterFetch"};
};

CFetchThread::CFetchThread() : m_impl(new Impl) {
  m_impl->thread.StartThread();
  // The constructor blocks until the library has started on its thread, so no transfer can begin
  // earlier. The wait also keeps the promise, captured by reference, alive until it is set.
  std::promise<void> started;
  m_impl->thread.GetMsgLoop()->PostTask(new FunctionTask([&started] {
                                          TavlenFetchStartup();
                                          started.set_value();
                                        }),
                                        0);
  started.get_future().wait();
}

// Transfers still running end with the library; their callbacks reach nothing.
CFetchThread::~CFetchThread() {
  // The callback thread must still be running while the library shuts down, so it is stopped
  // second.
  TavlenFetchCleanup();
  m_impl->thread.StopThread();
}

namespace DiskTransfer {

// Turns the library's callbacks (on the fetch thread) into window messages.  Shared by the task and
// the callback objects, which hold it weakly: once the task is gone the callbacks reach nothing.
class CDownTaskSig : public std::enable_shared_from_this<CDownTaskSig> {
 public:
  CDownTaskSig(HWND notify, std::string url, std::string path)
      : m_notify(notify), m_url(std::move(url)), m_path(std::move(path)) {}

  int32_t Download() {
    std::weak_ptr<CDownTaskSig> self = shared_from_this();
    auto* done = new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(
        [self](int32_t, ZENTHTTPRESPONSE r) {
          if (auto sig = self.lock()) sig->OnComplete(r);
        });
    auto* progress =
        new MethodDetail::MethodObjectFn<int32_t, double, double, double, double, double, double>(
            [self](int32_t, double total, double now, double speed, double, double, double) {
              if (auto sig = self.lock()) sig->OnProgress(total, now, speed);
            });
    std::wstring path = DiskUtil::Utf8ToWS(m_path);
    return ZentBigFileAsyncDownload(m_url.c_str(), nullptr, path.c_str(), done, progress, nullptr,
                                    nullptr, false, true);
  }

 private:
  void OnProgress(double total, double now, double speed) {
    // The record travels with the message and the receiver deletes it; if posting fails nobody
    // receives it, so it is freed here.
    auto* record = new DownloadProgress;
    record->downloaded = static_cast<int64_t>(now);
    record->total = static_cast<int64_t>(total);
    record->speed = static_cast<uint32_t>(speed);
    record->thousandths = ProgressThousandths(total, now);
    if (!PostMessageW(m_notify, WM_DOWNTASK_EVENT, 0, reinterpret_cast<LPARAM>(record)))
      delete record;
  }

  void OnComplete(ZENTHTTPRESPONSE result) {
    m_result = ZentIsSuccess(result) ? 0 : ZentGetErrorCode(result);
    // A failed package ends the download at once with its error code, and no signature is
    // requested.
    if (m_result != 0) {
      PostMessageW(m_notify, WM_DOWNTASK_EVENT, 1, m_result);
      return;
    }
    FetchSignature();
  }

  void FetchSignature() {
    std::string sigPath = m_path + ".sig";
    // A signature left from an earlier package must not end up beside the new one.
    unlink(sigPath.c_str());
    std::weak_ptr<CDownTaskSig> self = shared_from_this();
    HWND notify = m_notify;
    // The window and path are captured by value, so a partial signature is removed even when the
    // task is gone. The end message carries 0 whether or not the signature arrived.
    auto* done = new MethodDetail::MethodObjectFn<int32_t, ZENTHTTPRESPONSE>(
        [self, notify, sigPath](int32_t, ZENTHTTPRESPONSE r) {
          if (!ZentIsSuccess(r)) unlink(sigPath.c_str());
          if (self.lock()) PostMessageW(notify, WM_DOWNTASK_EVENT, 1, 0);
        });
    std::wstring path = DiskUtil::Utf8ToWS(sigPath);
    // If the transfer is refused, the end is posted here, or the window would wait forever.
    if (!ZentBigFileAsyncDownload(SignatureUrl(m_url).c_str(), nullptr, path.c_str(), done, nullptr,
                                  nullptr, nullptr, false, true))
      PostMessageW(m_notify, WM_DOWNTASK_EVENT, 1, 0);
  }

  HWND m_notify;
  std::string m_url, m_path;
  int32_t m_result = 0;
};

CDownTask::~CDownTask() = default;

HRESULT CDownTask::Start(int protocol, const CUpdateDescriptor* descriptor) {
  if (m_started) return S_OK;
  if (!descriptor) return E_INVALIDARG;
  m_protocol = protocol;
  if (protocol != 0) return E_FAIL;
  m_started = true;
  const std::string& path = descriptor->localPackagePath;
  if (path.empty()) return E_INVALIDARG;
  struct stat st {};
  // A leftover package is removed before the new transfer; a folder of that name is left alone.
  if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
  // Other kinds succeed without a transfer, so they post no messages.
  if (m_kind != kDownloadKindBigFile) return S_OK;
  if (!m_sig)
    m_sig = std::make_shared<CDownTaskSig>(m_notify, DiskUtil::Utf8FromWS(descriptor->url), path);
  m_taskId = m_sig->Download();
  return m_taskId ? S_OK : kDownloadRefused;
}

}  // namespace DiskTransfer
}  // namespace Update
}  // namespace VurUrar
