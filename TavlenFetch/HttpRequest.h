#pragma once
// Requests: what to send, and how to configure a libcurl easy handle for it.  A request holds
// one reference on each of its callback objects, and a progress record when its completion
// object was valid at construction (the delivery side reports progress only for such tasks).
//
//   HttpRequest    GET, body into memory (base of the others)
//   DataRequest    GET into a DataResponse
//   PostRequest    POST of a buffer or a form
//   FileRequest    download into the target's partial file, resumable
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "TavlenFetch/MethodObject.h"

namespace CurlStream {
class CurlReader;
}

namespace Http {
namespace Base {

class HttpResponse;

// Monotonic milliseconds, wrapping at 32 bits.
uint32_t TickCount();

// Options set on an easy handle, and their data pointers removed again.
class EasyOptionSetter {
 public:
  virtual ~EasyOptionSetter();
  virtual void SetOptions(CURL* easy) = 0;
  virtual void RemoveOptions(CURL* easy) = 0;
};

// Result values collected from an easy handle after its transfer ended with code.
class EasyInfoGetter {
 public:
  virtual ~EasyInfoGetter();
  virtual void Collect(CURL* easy, int code) = 0;
};

struct ProgressRecord {
  bool updated = false;
  uint32_t lastEventTick = 0;  // when the last progress event was posted; 0: never
  double dlTotal = 0, dlNow = 0, ulTotal = 0, ulNow = 0;
  uint32_t updateTick = 0;
};

// Objects held by a request; each holds one reference while it is stored.
class MethodRef {
 public:
  explicit MethodRef(MethodDetail::MethodObjectBase* object = nullptr) : m_object(object) {
    if (m_object) m_object->AddRef();
  }
  MethodRef(const MethodRef& other) : MethodRef(other.m_object) {}
  MethodRef& operator=(const MethodRef&) = delete;
  ~MethodRef() {
    if (m_object) m_object->Release();
  }
  bool Valid() const { return m_object && m_object->IsValid(); }
  // Invokes the object with the addresses of args when it is valid.
  template <typename... Args>
  void Invoke(Args... args) const {
    if (!Valid()) return;
    void* addresses[] = {static_cast<void*>(&args)...};
    m_object->Invoke(addresses);
  }
  MethodDetail::MethodObjectBase* get() const { return m_object; }

 private:
  MethodDetail::MethodObjectBase* m_object;
};

struct Callbacks {
  MethodDetail::MethodObjectBase* completion = nullptr;
  MethodDetail::MethodObjectBase* progress = nullptr;
  MethodDetail::MethodObjectBase* fileName = nullptr;
  MethodDetail::MethodObjectBase* size = nullptr;
};

class HttpRequest : public EasyOptionSetter {
 public:
  HttpRequest(const char* url, const char* headers, const Callbacks& callbacks);
  ~HttpRequest() override;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  void SetOptions(CURL* easy) override;
  void RemoveOptions(CURL* easy) override;
  // The response that receives this request's transfer; it takes ownership of the request.
  static std::shared_ptr<HttpResponse> CreateResponse(std::unique_ptr<HttpRequest> request);
  virtual int64_t ResumeOffset() const { return 0; }
  // Makes the next attempt send the request body from its first byte; false when it cannot.
  virtual bool RewindBody() { return true; }

  const std::string& Url() const { return m_url; }
  const std::wstring& TargetPath() const { return m_targetPath; }
  const MethodRef& Completion() const { return m_completion; }
  const MethodRef& Progress() const { return m_progress; }
  const MethodRef& FileName() const { return m_fileName; }
  const MethodRef& Size() const { return m_size; }

  // The progress record, read and written under its lock.
  bool HasProgressRecord() const { return m_hasProgress; }
  ProgressRecord ReadProgress() const;
  // True when a progress event is due: the record changed, shows a total and the last event is
  // at least 1000 ms old (or there was none).  Marks the event as posted at now.
  bool TakeProgressDue(uint32_t now);
  bool ShowsTotal() const;
  bool ProgressUpdated() const;
  void ClearProgressUpdated();
  // The two latest progress values seen by delivery, for speeds.
  ProgressRecord m_snapshots[3];

 protected:
  virtual std::shared_ptr<HttpResponse> NewResponse(std::unique_ptr<HttpRequest> self);
  virtual CURLoption MethodOption() const { return CURLOPT_HTTPGET; }

  std::wstring m_targetPath;

 private:
  static int ProgressCallback(void* self, curl_off_t dlTotal, curl_off_t dlNow, curl_off_t ulTotal,
                              curl_off_t ulNow);

  bool m_hasProgress;
  mutable std::mutex m_progressLock;
  ProgressRecord m_record;
  uint32_t m_startTick;
  std::string m_url;
  std::string m_headerText;
  curl_slist* m_headerList = nullptr;
  MethodRef m_completion, m_progress, m_fileName, m_size;
};

}  // namespace Base

namespace Data {

class DataRequest : public Base::HttpRequest {
 public:
  using HttpRequest::HttpRequest;

 protected:
  std::shared_ptr<Base::HttpResponse> NewResponse(std::unique_ptr<HttpRequest> self) override;
};

class PostRequest : public DataRequest {
 public:
  // The request owns the reader when owns is true.
  PostRequest(const char* url, const char* headers, const Base::Callbacks& callbacks,
              CurlStream::CurlReader* reader, bool owns);
  ~PostRequest() override;
  void SetOptions(CURL* easy) override;
  void RemoveOptions(CURL* easy) override;
  bool RewindBody() override;

 protected:
  CURLoption MethodOption() const override { return CURLOPT_POST; }

 private:
  CurlStream::CurlReader* m_reader;
  bool m_ownsReader;
};

}  // namespace Data

namespace File {

class FileRequest : public Base::HttpRequest {
 public:
  FileRequest(const char* url, const char* headers, const std::wstring& target,
              const Base::Callbacks& callbacks);
  // Resumes from an existing partial file unless fresh is set.
  void SetFresh(bool fresh) { m_fresh = fresh; }
  bool Fresh() const { return m_fresh; }
  void SetOptions(CURL* easy) override;
  int64_t ResumeOffset() const override { return m_resumeOffset.load(); }
  void SetResumeOffset(int64_t offset) { m_resumeOffset = offset; }

 protected:
  std::shared_ptr<Base::HttpResponse> NewResponse(std::unique_ptr<HttpRequest> self) override;

 private:
  std::atomic<bool> m_fresh{true};
  std::atomic<int64_t> m_resumeOffset{0};
};

}  // namespace File
}  // namespace Http
