#pragma once
// The plain-function interface of the HTTP client library: synchronous and asynchronous GET,
// POST and multipart form POST, file downloads with resume, cancellation, proxy settings and the
// getters of a result.
//
//   TavlenFetchStartup();                 // on a thread that runs a task loop: every callback
//                                         // of an asynchronous task is delivered there
//   int32_t id = ZentAsyncGet("http://example.test/x", nullptr, completion, nullptr, nullptr,
//                             nullptr, true);
//   ...                                   // completion(id, result) runs on the starting thread;
//                                         // the result is valid until it returns
//   TavlenFetchCleanup();
//
// Task ids are never 0; 0 means that nothing was started.  Synchronous calls need no start-up,
// run on the calling thread and return a result that lives until the process ends.  A download
// writes to the target path followed by ".wtf" and renames that file to the target on success.
// Callback objects: see MethodObject.h (each object argument carries one reference into the
// call, which the call drops before it returns).
#include <cstdint>

#include "TavlenFetch/MethodObject.h"
#include "TavlenFetch/fetch_export.h"

namespace Http {
namespace Base {
class HttpForm;
}
}  // namespace Http

typedef void* ZENTHTTPRESPONSE;
typedef Http::Base::HttpForm* ZENTHTTPFORM;

enum ZentProxyType { ZENT_PROXY_HTTP = 1, ZENT_PROXY_SOCKS5 = 2 };

// Proxy settings, copied whole by TavlenFetchSetProxy.
struct ZentProxyInfo {
  int32_t type;       // ZENT_PROXY_HTTP, ZENT_PROXY_SOCKS5, anything else: no type set
  char proxy[512];    // proxy address; empty: no proxy
  char userpwd[256];  // "user:password"; empty: none
};
static_assert(sizeof(ZentProxyInfo) == 772, "the proxy record is 772 bytes");

typedef MethodDetail::MethodObjectBase ZentMethod;

extern "C" {

// Start, stop and settings.
TAVLEN_FETCH_EXPORT void TavlenFetchStartup();
TAVLEN_FETCH_EXPORT void TavlenFetchCleanup();
TAVLEN_FETCH_EXPORT void TavlenFetchSetProxy(const ZentProxyInfo* proxy);
TAVLEN_FETCH_EXPORT void ZentSetMaxThread(int32_t count);
TAVLEN_FETCH_EXPORT void ZentSetMaxTaskPerThread(int32_t count);
// The file of certificate authorities that HTTPS peers are checked against; null or empty: the
// system's bundle.  Applies to transfers configured afterwards.
TAVLEN_FETCH_EXPORT void ZentSetCaFile(const char* path);

// Synchronous requests; null when an argument is missing.
TAVLEN_FETCH_EXPORT ZENTHTTPRESPONSE ZentSyncGet(const char* url, const char* headers,
                                                 ZentMethod* progress, ZentMethod* fileName,
                                                 ZentMethod* size);
TAVLEN_FETCH_EXPORT ZENTHTTPRESPONSE ZentSyncPost(const char* url, const char* headers,
                                                  const void* body, int32_t length,
                                                  ZentMethod* progress, ZentMethod* fileName,
                                                  ZentMethod* size);
TAVLEN_FETCH_EXPORT ZENTHTTPRESPONSE ZentSyncPostForm(const char* url, const char* headers,
                                                      ZENTHTTPFORM form, ZentMethod* progress,
                                                      ZentMethod* fileName, ZentMethod* size);

// Asynchronous requests; the task id, or 0 when nothing was queued.  append false puts the task in
// front of the waiting ones.
TAVLEN_FETCH_EXPORT int32_t ZentAsyncGet(const char* url, const char* headers,
                                         ZentMethod* completion, ZentMethod* progress,
                                         ZentMethod* fileName, ZentMethod* size, bool append);
TAVLEN_FETCH_EXPORT int32_t ZentAsyncPost(const char* url, const char* headers, const void* body,
                                          int32_t length, ZentMethod* completion,
                                          ZentMethod* progress, ZentMethod* fileName,
                                          ZentMethod* size, bool append);
TAVLEN_FETCH_EXPORT int32_t ZentAsyncPostForm(const char* url, const char* headers,
                                              ZENTHTTPFORM form, ZentMethod* completion,
                                              bool ownForm, ZentMethod* progress,
                                              ZentMethod* fileName, ZentMethod* size);
TAVLEN_FETCH_EXPORT int32_t ZentAsyncDownload(const char* url, const char* headers,
                                              const wchar_t* path, ZentMethod* completion,
                                              ZentMethod* progress, ZentMethod* fileName,
                                              ZentMethod* size, bool append);
TAVLEN_FETCH_EXPORT int32_t ZentBigFileAsyncDownload(const char* url, const char* headers,
                                                     const wchar_t* path, ZentMethod* completion,
                                                     ZentMethod* progress, ZentMethod* fileName,
                                                     ZentMethod* size, bool append, bool fresh);

// Cancellation and reset.
TAVLEN_FETCH_EXPORT void ZentAsyncCancel(int32_t taskId);
TAVLEN_FETCH_EXPORT void ZentAsyncCancelDownload(int32_t taskId, bool closeFile);
TAVLEN_FETCH_EXPORT void ZentBigFileAsyncCancelDownload(int32_t taskId, bool closeFile);
TAVLEN_FETCH_EXPORT void ZentBigFileResetDownload(const wchar_t* path, int64_t size);

// Forms.
TAVLEN_FETCH_EXPORT ZENTHTTPFORM ZentCreateForm();
TAVLEN_FETCH_EXPORT void ZentDeleteForm(ZENTHTTPFORM form);
TAVLEN_FETCH_EXPORT void ZentFormAddValue(ZENTHTTPFORM form, const char* name, const char* value);
TAVLEN_FETCH_EXPORT void ZentFormAddFile(ZENTHTTPFORM form, const char* name, const wchar_t* path);

// Getters; 0 or null for a null result.
TAVLEN_FETCH_EXPORT int32_t ZentGetHttpCode(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int32_t ZentIsSuccess(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int32_t ZentGetErrorCode(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int32_t ZentGetSubErrorCode(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int32_t ZentGetPrivateErrorCode(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT const char* ZentGetHttpHeader(ZENTHTTPRESPONSE result, const char* name);
TAVLEN_FETCH_EXPORT const char* ZentGetHttpBody(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int32_t ZentGetHttpBodyLen(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT const wchar_t* ZentGetHttpFilename(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT const char* ZentGetPrimaryIP(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int64_t ZentGetDownloadSpeed(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int64_t ZentGetUpSpeed(ZENTHTTPRESPONSE result);
TAVLEN_FETCH_EXPORT int64_t ZentGetTransferElapse(ZENTHTTPRESPONSE result);

// The library error code of a transfer code and an HTTP status.
TAVLEN_FETCH_EXPORT int32_t ZentMapErrorCode(int32_t transferCode, int32_t httpStatus);

}  // extern "C"
