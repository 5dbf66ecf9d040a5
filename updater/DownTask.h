#pragma once
// The package download: one task per start, handed to the HTTP client library as a big-file
// download; its progress and its end reach the notification window as WM_DOWNTASK_EVENT.
//
//   wParam 0, lParam a DownloadProgress* the receiver deletes      progress
//   wParam 1, lParam the result code (0 success)                   the transfer has ended
//
// The library delivers its callbacks on a thread of the updater's own (CFetchThread), which
// starts the library and, when it goes, cleans it up; the window's thread only receives the
// posted messages.
//
// After the package, its detached signature "<url>.sig" is fetched to "<package>.sig"; a
// signature that cannot be fetched does not fail the download, the package check refuses the
// package later.  The callbacks only post messages, and a task that is gone by then is not
// reached.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win/message_queue.h"
#include "updater/UpdateDescriptor.h"

namespace VurUrar {
namespace Update {

constexpr UINT WM_DOWNTASK_EVENT = WM_USER + 258;
constexpr int kDownloadKindBigFile = 2;
constexpr HRESULT kDownloadRefused = static_cast<HRESULT>(0x80400000);

struct DownloadProgress {
  int64_t downloaded = 0;
  int64_t total = 0;
  uint32_t thousandths = 0;
  uint32_t speed = 0;
};

// The progress in thousandths of a report: 0 while the total is unknown.
uint32_t ProgressThousandths(double total, double downloaded);
// The signature's address: ".sig" added to the url's path, before its query.
std::string SignatureUrl(const std::string& url);

// The thread that starts the HTTP client library and receives its callbacks.
class CFetchThread {
 public:
  CFetchThread();
  ~CFetchThread();
  CFetchThread(const CFetchThread&) = delete;
  CFetchThread& operator=(const CFetchThread&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

namespace DiskTransfer {

class CDownTaskSig;

class CDownTask {
 public:
  CDownTask(HWND notify, int kind) : m_notify(notify), m_kind(kind) {}
  ~CDownTask();
  // 0 started (or already started), E_INVALIDARG without a descriptor or package path, E_FAIL
  // for a protocol other than 0, kDownloadRefused when the library refused the transfer.
  HRESULT Start(int protocol, const CUpdateDescriptor* descriptor);
  int32_t TaskId() const { return m_taskId; }

 private:
  int m_protocol = 0;
  bool m_started = false;
  std::shared_ptr<CDownTaskSig> m_sig;
  int32_t m_taskId = 0;
  HWND m_notify;
  int m_kind;
};

}  // namespace DiskTransfer
}  // namespace Update
}  // namespace VurUrar
