#pragma once
// Process-wide state of the library: the share handle (one DNS cache and cookie store for every
// easy handle), the proxy record, the certificate-authority file, the task-id counter, and the
// options that every easy handle gets before its request's own.
#include <curl/curl.h>
#include <signal.h>

#include <cstdint>
#include <mutex>

#include "TavlenFetch/TavlenFetch.h"

namespace Http {
namespace Base {

// The locks behind the share handle, one per kind of shared data: libcurl locks the share itself
// and the data it guards separately, and may hold both at once.
struct ShareLocks {
  std::mutex locks[CURL_LOCK_DATA_LAST];
};
void ShareLock(CURL* easy, curl_lock_data data, curl_lock_access access, void* locks);
void ShareUnlock(CURL* easy, curl_lock_data data, void* locks);

// Once per process: libcurl's global state and the share handle.  Later calls do nothing.
void GlobalStartup();
// Frees the share handle and libcurl's global state.
void GlobalCleanup();
CURLSH* Share();

void SetProxy(const ZentProxyInfo& proxy);
void ClearProxy();
void SetCaFile(const char* path);

// The next task id: one more than the last, skipping 0; shared by both services.
int32_t NextTaskId();
// Tests: the id handed out last.
void SetLastTaskIdForTesting(int32_t id);

// Keeps SIGPIPE from ending the process while the calling thread runs transfers: TLS writes to a
// peer that has gone raise it, and libcurl leaves it alone when it may not touch signals.  The
// signal is blocked on the thread for the guard's life and one left pending is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t m_old;
  bool m_wasBlocked;
};

// What every easy handle gets first: the share, verified TLS peers, redirects, the DNS cache
// lifetime and the proxy.
void PrepareEasy(CURL* easy);
typedef void (*EasyDefaults)(CURL* easy);
void SetNormalEasyDefaults(CURL* easy);
void SetBigFileEasyDefaults(CURL* easy);

}  // namespace Base
}  // namespace Http
