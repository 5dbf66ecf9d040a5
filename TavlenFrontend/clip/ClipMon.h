#pragma once
// The clipboard monitor: a thread with a hidden window "ClipMon" in the clipboard's viewer chain
// that keeps the last text it saw and reports on the message bus (bus/MessageMgr.h): 5 the text,
// 4 a tip (1 upload text taken, 2 clipboard written, 3 nothing to upload), 7 the hot-key window
// exists, 9 and 17 log lines, 11 a forwarded request, 14 the question whether the clipboard may
// be used now (a listener that objects writes a non-zero value).
//
//   CClipMon::GetInstance()->StartClipMon();   // the delegate, once the sync folder is set
//   CClipMon::Release();                       // stops the thread and deletes the instance
//
// No clipboard text ever reaches a log: log lines carry its length only.  There are no global
// hot keys on this desktop (a request for one is refused and logged once).
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "TavlenFrontend/bus/MessageMgr.h"
#include "TavlenFrontend/frontend_export.h"
#include "common/Singleton.h"
#include "platform/win/message_queue.h"

namespace VurUrar {

// Final: Release deletes the one instance as a CClipMon, and neither of its bases has a virtual
// destructor to reach a derived class's.
class TAVLEN_FRONTEND_EXPORT CClipMon final : public IListener, public Singleton<CClipMon> {
 public:
  // The bus's records.
  struct TipRecord {
    int32_t code;
    std::wstring title;
    std::wstring text;
  };
  struct LogRecord {
    std::string source;
    std::string text;
  };
  struct RequestRecord {
    int32_t subCode;
    int32_t reserved1;
    int32_t reserved2;
    int32_t value;
  };

  static CClipMon* GetInstance();
  static void Release();

  void StartClipMon();
  void StopClipMon();
  void Upload();
  void Dnload();
  void HotKeyProc();
  int SetClipboardHotKey(int, int) { return 1; }
  void OnMessage(IListener* self, uint32_t id, void* data) override;

  bool IsDownloadRequested();
  std::wstring GetUploadText();
  HWND GetMonitorWindow() const { return m_window; }

  // Tests: the waits of the monitor (150 ms settling, 500 ms between open attempts).
  static void SetWaitForTesting(std::function<void(DWORD ms)> wait);

 private:
  CClipMon();
  ~CClipMon();

  void ClipThread();
  void GetClipboardData(bool fix);
  void InternalUpload();
  void SetClipboardData(const std::wstring& text);
  void Log(uint32_t id, const char* format, ...);
  void Send(uint32_t id, void* data) { CMessageMgr::GetInstance()->SendMessageW(id, data); }
  static LRESULT MonitorProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMonitorMessage(UINT message, WPARAM wParam, LPARAM lParam);
  bool CreateHotKeyWindow();
  bool DestroyHotKeyWindow();

  HWND m_window = nullptr;
  HWND m_next = nullptr;
  std::wstring m_lastText;
  std::wstring m_uploadText;
  std::mutex m_textLock;
  int m_downloadRequested = 0;
  std::mutex m_flagLock;
  std::atomic<int> m_joining{0};
  DWORD m_lastRead;
  std::thread m_thread;
  DWORD m_threadId = 0;
  std::atomic<bool> m_windowReady{false};
  HWND m_hotKeyWindow = nullptr;
};

}  // namespace VurUrar
