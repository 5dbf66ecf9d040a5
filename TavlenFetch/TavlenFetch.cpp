// The exported plain functions: argument checks, the two services, synchronous transfers and
// the getters of a result.
#include "TavlenFetch/TavlenFetch.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "TavlenFetch/CurlGlobal.h"
#include "TavlenFetch/FetchServices.h"
#include "TavlenFetch/FileSystem.h"
#include "TavlenFetch/HttpForm.h"

using Http::Base::Callbacks;
using Http::Base::HttpRequest;
using Http::Base::HttpResponse;
using Http::Base::HttpServiceMain;
using MethodDetail::MethodObjectBase;

namespace {

// Submissions and cancellations share the lock; start-up and clean-up take it alone.
std::shared_mutex g_servicesLock;
// Both are null before start-up and after clean-up. Every function that uses one tests it under
// the lock, so calls outside that span do nothing or return 0.
std::unique_ptr<HttpServiceMain> g_normal;
std::unique_ptr<HttpServiceMain> g_bigFile;

// Results of synchronous calls live as long as the process.
std::mutex g_syncLock;
// Held through a pointer that is not deleted, so static destruction at exit does not free results
// that callers may still use.
std::vector<std::shared_ptr<HttpResponse>>* g_syncResults =
    new std::vector<std::shared_ptr<HttpResponse>>();

// Drops the reference that each object argument carries into a call.
class CallReferences {
 public:
  // Declared first in each call, before the argument checks, so that early returns release the
  // objects too. Whoever keeps an object beyond the call needs a reference of its own.
  CallReferences(std::initializer_list<MethodObjectBase*> objects) : m_objects(objects) {}
  ~CallReferences() {
    // Callbacks are optional, so null entries are expected.
    for (MethodObjectBase* o : m_objects)
      if (o) o->Release();
  }

 private:
  std::vector<MethodObjectBase*> m_objects;
};

// Undoes the conversion made when the handle was given out. Nothing checks the handle, so it must
// be one that this library returned and that is still alive.
HttpResponse* Result(ZENTHTTPRESPONSE result) { return static_cast<HttpResponse*>(result); }

// The path must not be null; the callers test it first.
std::wstring PathForm(const wchar_t* path) { return std::wstring(path); }

// Runs the transfer on the calling thread and blocks until it ends. A failed transfer still
// returns a result, which carries its error code; null comes back only when libcurl gives no
// handle. The returned pointer stays valid because the list of synchronous results keeps a
// reference.
ZENTHTTPRESPONSE RunSync(std::unique_ptr<HttpRequest> request) {
  std::shared_ptr<HttpResponse> response = HttpRequest::CreateResponse(std::move(request));
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  Http::Base::PrepareEasy(easy);
  // libcurl keeps the last value set for an option, so the defaults come before the options of the
  // response and the request, which may override them.
  Http::Base::SetNormalEasyDefaults(easy);
  response->SetOptions(easy);
  response->Request()->SetOptions(easy);
  Http::Base::SigpipeGuard noSigpipe;  // until the connection is closed with the handle
  CURLcode code = curl_easy_perform(easy);
  // Must come before the clean-up below, since it is given the handle to read from.
  response->Collect(easy, code);
  response->RemoveOptions(easy);
  // Makes the handle let go of any share object before it is destroyed.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_cleanup(easy);
  std::lock_guard<std::mutex> lock(g_syncLock);
  g_syncResults->push_back(response);
  return response.get();
}

// With append the task waits behind those already pending; without it, it goes ahead of them.
int32_t Submit(HttpServiceMain* service, std::unique_ptr<HttpRequest> request, bool append) {
  return append ? service->PushBack(std::move(request)) : service->PushFront(std::move(request));
}

Callbacks MakeCallbacks(MethodObjectBase* completion, MethodObjectBase* progress,
                        MethodObjectBase* fileName, MethodObjectBase* size) {
  Callbacks c;
  c.completion = completion;
  c.progress = progress;
  c.fileName = fileName;
  c.size = size;
  return c;
}

}  // namespace

namespace Http {
namespace Base {

// Reads the pointer without the lock, so tests must not call it while start-up or clean-up runs on
// another thread.
HttpServiceMain* NormalServiceForTesting() { return g_normal.get(); }
HttpServiceMain* BigFileServiceForTesting() { return g_bigFile.get(); }

}  // namespace Base
}  // namespace Http

void TavlenFetchStartup() {
  // Runs on every call, even when both services exist already, and before any worker can use
  // libcurl.
  Http::Base::GlobalStartup();
  std::unique_lock<std::shared_mutex> lock(g_servicesLock);
  // A repeated start keeps the existing services, and with them the thread that was chosen for the
  // callbacks first.
  if (g_normal && g_bigFile) return;
  // The thread that creates the services receives every callback of both.
  auto target = std::make_shared<Http::Base::DeliveryTarget>();
  if (!g_normal) g_normal.reset(new HttpServiceMain(&Http::Base::SetNormalEasyDefaults, target));
  if (!g_bigFile) g_bigFile.reset(new HttpServiceMain(&Http::Base::SetBigFileEasyDefaults, target));
}

// Taking the pointers out under the exclusive lock waits for submissions in progress and makes
// later ones return 0. The services are then destroyed, which joins their workers.
void TavlenFetchCleanup() {
  std::unique_ptr<HttpServiceMain> normal, bigFile;
  {
    std::unique_lock<std::shared_mutex> lock(g_servicesLock);
    normal = std::move(g_normal);
    bigFile = std::move(g_bigFile);
  }
  // Outside the lock: a delivery running meanwhile may still submit (and find nothing started).
  normal.reset();
  bigFile.reset();
  // Only now is no worker left that could still be using libcurl.
  Http::Base::GlobalCleanup();
}

void TavlenFetchSetProxy(const ZentProxyInfo* proxy) {
  if (proxy) Http::Base::SetProxy(*proxy);
}

// Affects the normal service only. A call before start-up or with a count below 1 is ignored, not
// remembered, and services created after a clean-up begin with the default of 15 again.
void ZentSetMaxThread(int32_t count) {
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (g_normal && count > 0) g_normal->SetMaxThreads(count);
}

// Follows the same rules as the thread limit; the default here is 1.
void ZentSetMaxTaskPerThread(int32_t count) {
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (g_normal && count > 0) g_normal->SetTasksPerThread(count);
}

void ZentSetCaFile(const char* path) { Http::Base::SetCaFile(path); }

// Needs neither service, so it does not depend on their thread limits. There is no completion
// object because the result is the return value.
ZENTHTTPRESPONSE ZentSyncGet(const char* url, const char* headers, ZentMethod* progress,
                             ZentMethod* fileName, ZentMethod* size) {
  CallReferences refs{progress, fileName, size};
  if (!url) return nullptr;
  Callbacks c = MakeCallbacks(nullptr, progress, fileName, size);
  return RunSync(std::unique_ptr<HttpRequest>(new Http::Data::DataRequest(url, headers, c)));
}

ZENTHTTPRESPONSE ZentSyncPost(const char* url, const char* headers, const void* body,
                              int32_t length, ZentMethod* progress, ZentMethod* fileName,
                              ZentMethod* size) {
  CallReferences refs{progress, fileName, size};
  // An empty body is refused: a length of 0 returns null without any transfer.
  if (!url || !body || length <= 0) return nullptr;
  Callbacks c = MakeCallbacks(nullptr, progress, fileName, size);
  // The caller's buffer is read during the call, not copied.
  auto* reader = new CurlStream::BufferReader(body, length, false);
  return RunSync(
      std::unique_ptr<HttpRequest>(new Http::Data::PostRequest(url, headers, c, reader, true)));
}

ZENTHTTPRESPONSE ZentSyncPostForm(const char* url, const char* headers, ZENTHTTPFORM form,
                                  ZentMethod* progress, ZentMethod* fileName, ZentMethod* size) {
  CallReferences refs{progress, fileName, size};
  // Unlike the plain get and post, this also refuses an empty URL.
  if (!url || !*url || !form) return nullptr;
  Callbacks c = MakeCallbacks(nullptr, progress, fileName, size);
  // The last argument leaves the form with the caller, who still has to delete it.
  return RunSync(
      std::unique_ptr<HttpRequest>(new Http::Data::PostRequest(url, headers, c, form, false)));
}

int32_t ZentAsyncGet(const char* url, const char* headers, ZentMethod* completion,
                     ZentMethod* progress, ZentMethod* fileName, ZentMethod* size, bool append) {
  // Declared before the lock and so destroyed after it: if this drops an object's last reference,
  // the caller's destructor code runs without the services lock.
  CallReferences refs{completion, progress, fileName, size};
  // Held until the request is queued, so clean-up cannot destroy the service in between.
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (!g_normal || !url) return 0;
  Callbacks c = MakeCallbacks(completion, progress, fileName, size);
  return Submit(g_normal.get(),
                std::unique_ptr<HttpRequest>(new Http::Data::DataRequest(url, headers, c)), append);
}

int32_t ZentAsyncPost(const char* url, const char* headers, const void* body, int32_t length,
                      ZentMethod* completion, ZentMethod* progress, ZentMethod* fileName,
                      ZentMethod* size, bool append) {
  CallReferences refs{completion, progress, fileName, size};
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (!g_normal || !url || !body || length <= 0) return 0;
  Callbacks c = MakeCallbacks(completion, progress, fileName, size);
  // Copied here, unlike in the synchronous post, because the transfer runs after this call has
  // returned and the caller may have freed the buffer.
  auto* reader = new CurlStream::BufferReader(body, length, true);
  return Submit(
      g_normal.get(),
      std::unique_ptr<HttpRequest>(new Http::Data::PostRequest(url, headers, c, reader, true)),
      append);
}

int32_t ZentAsyncPostForm(const char* url, const char* headers, ZENTHTTPFORM form,
                          ZentMethod* completion, bool ownForm, ZentMethod* progress,
                          ZentMethod* fileName, ZentMethod* size) {
  CallReferences refs{completion, progress, fileName, size};
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  // The only submission that insists on a valid completion object. This return does not touch the
  // form, so even with ownForm set the caller still has to delete it.
  if (!g_normal || !url || !*url || !form || !completion || !completion->IsValid()) return 0;
  Callbacks c = MakeCallbacks(completion, progress, fileName, size);
  // There is no append choice; form posts queue behind the waiting tasks.
  return g_normal->PushBack(
      std::unique_ptr<HttpRequest>(new Http::Data::PostRequest(url, headers, c, form, ownForm)));
}

int32_t ZentAsyncDownload(const char* url, const char* headers, const wchar_t* path,
                          ZentMethod* completion, ZentMethod* progress, ZentMethod* fileName,
                          ZentMethod* size, bool append) {
  CallReferences refs{completion, progress, fileName, size};
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (!g_normal || !url || !path) return 0;
  Callbacks c = MakeCallbacks(completion, progress, fileName, size);
  auto* request = new Http::File::FileRequest(url, headers, PathForm(path), c);
  // Fixed for normal downloads; the big-file variant leaves the choice to its caller.
  request->SetFresh(true);
  return Submit(g_normal.get(), std::unique_ptr<HttpRequest>(request), append);
}

// The returned id belongs to the big-file service, so the task must be cancelled with
// ZentBigFileAsyncCancelDownload; the other cancel functions ask only the normal service.
int32_t ZentBigFileAsyncDownload(const char* url, const char* headers, const wchar_t* path,
                                 ZentMethod* completion, ZentMethod* progress, ZentMethod* fileName,
                                 ZentMethod* size, bool append, bool fresh) {
  CallReferences refs{completion, progress, fileName, size};
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (!g_bigFile || !url || !path) return 0;
  Callbacks c = MakeCallbacks(completion, progress, fileName, size);
  auto* request = new Http::File::FileRequest(url, headers, PathForm(path), c);
  request->SetFresh(fresh);
  return Submit(g_bigFile.get(), std::unique_ptr<HttpRequest>(request), append);
}

void ZentAsyncCancel(int32_t taskId) { ZentAsyncCancelDownload(taskId, false); }

// The outcome is not reported: an id that is unknown or already delivered is ignored, as is a call
// before start-up.
void ZentAsyncCancelDownload(int32_t taskId, bool closeFile) {
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (g_normal) g_normal->Cancel(taskId, closeFile);
}

void ZentBigFileAsyncCancelDownload(int32_t taskId, bool closeFile) {
  std::shared_lock<std::shared_mutex> lock(g_servicesLock);
  if (g_bigFile) g_bigFile->Cancel(taskId, closeFile);
}

// Removes the partial file of a download once it has reached the given size. With size 1000, a
// partial file of 1000 or 1200 bytes is removed and one of 400 stays to be resumed. It works on
// the path alone and does not stop a running task.
void ZentBigFileResetDownload(const wchar_t* path, int64_t size) {
  if (!path) return;
  std::wstring partial = Http::Fs::PartialPath(PathForm(path));
  int64_t fileSize = 0;
  Http::Fs::Kind kind = Http::Fs::Stat(partial, &fileSize);
  if ((kind == Http::Fs::Kind::kFile || kind == Http::Fs::Kind::kNoAccess) && fileSize >= size)
    Http::Fs::Remove(partial);
}

// The caller owns the new form.
ZENTHTTPFORM ZentCreateForm() { return new Http::Base::HttpForm(); }

// Null is allowed, since delete ignores it.
void ZentDeleteForm(ZENTHTTPFORM form) { delete form; }

// An empty value is dropped silently, so the form then has no field of that name at all.
void ZentFormAddValue(ZENTHTTPFORM form, const char* name, const char* value) {
  if (!form || !name || !*name || !value || !*value) return;
  form->AddValue(name, value);
}

// Only the arguments are checked here, not whether the file exists.
void ZentFormAddFile(ZENTHTTPFORM form, const char* name, const wchar_t* path) {
  if (!form || !name || !*name || !path || !*path) return;
  form->AddFile(name, PathForm(path));
}

int32_t ZentGetHttpCode(ZENTHTTPRESPONSE r) { return r ? Result(r)->Status() : 0; }
int32_t ZentIsSuccess(ZENTHTTPRESPONSE r) { return r && Result(r)->Success() ? 1 : 0; }
// Combines the transfer code and the HTTP status into one error code, while
// ZentGetPrivateErrorCode returns the transfer code unmapped.
int32_t ZentGetErrorCode(ZENTHTTPRESPONSE r) {
  return r ? ZentMapErrorCode(Result(r)->TransferCode(), Result(r)->Status()) : 0;
}
int32_t ZentGetSubErrorCode(ZENTHTTPRESPONSE r) { return r ? Result(r)->SubError() : 0; }
// A null handle gives 0, which is also libcurl's code for success, so test the handle before
// relying on it.
int32_t ZentGetPrivateErrorCode(ZENTHTTPRESPONSE r) { return r ? Result(r)->TransferCode() : 0; }
const char* ZentGetHttpHeader(ZENTHTTPRESPONSE r, const char* name) {
  return r && name ? Result(r)->Headers().Find(name) : nullptr;
}
const char* ZentGetHttpBody(ZENTHTTPRESPONSE r) { return r ? Result(r)->Body() : nullptr; }
// Use this length rather than searching for a terminator, because a body may contain zero bytes.
int32_t ZentGetHttpBodyLen(ZENTHTTPRESPONSE r) { return r ? Result(r)->BodyLength() : 0; }
// Null when the result has no target path. Otherwise the text belongs to the result: after an
// asynchronous task it must be copied before the completion callback returns.
const wchar_t* ZentGetHttpFilename(ZENTHTTPRESPONSE r) {
  const std::wstring* path = r ? Result(r)->TargetPath() : nullptr;
  return path ? path->c_str() : nullptr;
}
const char* ZentGetPrimaryIP(ZENTHTTPRESPONSE r) { return r ? Result(r)->PrimaryIp() : nullptr; }
int64_t ZentGetDownloadSpeed(ZENTHTTPRESPONSE r) { return r ? Result(r)->DownloadSpeed() : 0; }
int64_t ZentGetUpSpeed(ZENTHTTPRESPONSE r) { return r ? Result(r)->UploadSpeed() : 0; }
int64_t ZentGetTransferElapse(ZENTHTTPRESPONSE r) { return r ? Result(r)->TransferTime() : 0; }
