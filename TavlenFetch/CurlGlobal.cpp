// Process-wide libcurl state and the common options of easy handles.
#include "TavlenFetch/CurlGlobal.h"

#include <atomic>
#include <cstring>
#include <string>

namespace Http {
namespace Base {
namespace {

// Holds the libcurl state shared by the whole process and sets the common options on easy handles.
// GlobalStartup builds the share handle with its mutexes, PrepareEasy attaches a handle to it, and
// GlobalCleanup takes it down. The proxy record and the certificate file are read when PrepareEasy
// runs, so a later change does not reach a handle already prepared. Task ids come from an atomic
// counter, and SigpipeGuard works on the signal mask of the calling thread.
std::once_flag g_once;
bool g_globalInitialised = false;
CURLSH* g_share = nullptr;
ShareLocks* g_shareLocks = nullptr;
ZentProxyInfo g_proxy;  // zero-initialised
std::mutex g_caLock;
std::string g_caFile;
std::atomic<int32_t> g_lastTaskId{0};

const long kDnsCacheSeconds = 600;
const long kBigFileBufferBytes = 512 * 1024;

}  // namespace

void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  // Every kind of access takes the lock, so that each unlock below has its lock.
  if (locks && data >= 0 && data < CURL_LOCK_DATA_LAST)
    static_cast<ShareLocks*>(locks)->locks[data].lock();
}

void ShareUnlock(CURL*, curl_lock_data data, void* locks) {
  if (locks && data >= 0 && data < CURL_LOCK_DATA_LAST)
    static_cast<ShareLocks*>(locks)->locks[data].unlock();
}

void GlobalStartup() {
  std::call_once(g_once, [] {
    memset(&g_proxy, 0, sizeof(g_proxy));
    g_globalInitialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
    g_shareLocks = new ShareLocks();
    g_share = curl_share_init();
    if (!g_share) return;
    curl_share_setopt(g_share, CURLSHOPT_USERDATA, g_shareLocks);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(g_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(g_share, CURLSHOPT_LOCKFUNC, &ShareLock);
    curl_share_setopt(g_share, CURLSHOPT_UNLOCKFUNC, &ShareUnlock);
  });
}

void GlobalCleanup() {
  // libcurl refuses to free a share that easy handles still use. The pointer and the mutexes then
  // stay, because those handles keep calling the lock functions. On success the mutexes go last,
  // since the cleanup itself takes them.
  if (g_share && curl_share_cleanup(g_share) == CURLSHE_OK) {
    g_share = nullptr;
    delete g_shareLocks;
    g_shareLocks = nullptr;
  }
  if (g_globalInitialised) curl_global_cleanup();
  g_globalInitialised = false;
  ClearProxy();
}

CURLSH* Share() { return g_share; }

void SetProxy(const ZentProxyInfo& proxy) { memcpy(&g_proxy, &proxy, sizeof(g_proxy)); }

void ClearProxy() { memset(&g_proxy, 0, sizeof(g_proxy)); }

void SetCaFile(const char* path) {
  std::lock_guard<std::mutex> lock(g_caLock);
  g_caFile = path ? path : "";
}

// Lock-free: when another thread got in first, compare_exchange_weak reloads last and the loop
// computes next again, so concurrent callers get different ids. The unsigned addition keeps the
// step past 2147483647 defined; from -1 the sum is 0 and becomes 1.
int32_t NextTaskId() {
  int32_t last = g_lastTaskId.load();
  int32_t next;
  do {
    // Wraps through the negative values; 0 means "nothing started" and is never handed out.
    next = static_cast<int32_t>(static_cast<uint32_t>(last) + 1u);
    if (next == 0) next = 1;
  } while (!g_lastTaskId.compare_exchange_weak(last, next));
  return next;
}

void SetLastTaskIdForTesting(int32_t id) { g_lastTaskId = id; }

SigpipeGuard::SigpipeGuard() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &m_old);
  m_wasBlocked = sigismember(&m_old, SIGPIPE) == 1;
}

SigpipeGuard::~SigpipeGuard() {
  // SIGPIPE was blocked before the guard, so the mask needs no change and a pending signal is left
  // to whoever blocked it.
  if (m_wasBlocked) return;
  sigset_t pipe, pending;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigpending(&pending);
  // Has to come before the mask is restored: a SIGPIPE still pending would be delivered at that
  // moment. The zero timeout keeps sigtimedwait from waiting.
  if (sigismember(&pending, SIGPIPE) == 1) {
    timespec none = {0, 0};
    sigtimedwait(&pipe, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void PrepareEasy(CURL* easy) {
  if (g_share) curl_easy_setopt(easy, CURLOPT_SHARE, g_share);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  {
    std::lock_guard<std::mutex> lock(g_caLock);
    if (!g_caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, g_caFile.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_DNS_CACHE_TIMEOUT, kDnsCacheSeconds);
  // The record is copied: a concurrent TavlenFetchSetProxy cannot tear the texts libcurl keeps.
  ZentProxyInfo proxy = g_proxy;
  // The arrays have a fixed size and may be filled to their last byte; libcurl needs terminated
  // text.
  proxy.proxy[sizeof(proxy.proxy) - 1] = '\0';
  proxy.userpwd[sizeof(proxy.userpwd) - 1] = '\0';
  if (proxy.type == ZENT_PROXY_HTTP)
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  if (proxy.type == ZENT_PROXY_SOCKS5)
    curl_easy_setopt(easy, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5));
  if (proxy.proxy[0]) curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy);
  if (proxy.userpwd[0]) curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, proxy.userpwd);
}

namespace {

void SetLimits(CURL* easy, long connectSeconds, long totalSeconds, long lowSpeedSeconds) {
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, connectSeconds);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, totalSeconds);
  // Together with the next option this ends a transfer that stays below 1 byte per second for
  // lowSpeedSeconds: 30 seconds for normal requests, 120 for big files.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
}

}  // namespace

void SetNormalEasyDefaults(CURL* easy) { SetLimits(easy, 15, 600, 30); }

void SetBigFileEasyDefaults(CURL* easy) {
  SetLimits(easy, 30, 604800, 120);
  // Large reads: fewer passes of the worker's loop and fewer writes per megabyte.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kBigFileBufferBytes);
}

}  // namespace Base
}  // namespace Http
