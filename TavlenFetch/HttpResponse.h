#pragma once
// Responses: each receives the status, headers and body of one request's transfer (into memory or
// into the partial file of a download) and afterwards holds the result values that the getters
// read.  A response owns its request.
//
//   HttpResponse   status, headers, speeds, codes (base of the others)
//   DataResponse   body in memory
//   FileResponse   body in <target>.wtf, renamed to <target> on success
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "TavlenFetch/CurlStream.h"
#include "TavlenFetch/HeaderStore.h"
#include "TavlenFetch/HttpRequest.h"

namespace Http {
namespace Base {

// Transfer codes that the library sets itself after a failed write.
const int kCodeDiskFull = 24;
const int kCodeAccessDenied = 29;

class HttpResponse : public EasyInfoGetter {
 public:
  explicit HttpResponse(std::unique_ptr<HttpRequest> request);
  ~HttpResponse() override;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  virtual void SetOptions(CURL* easy);
  virtual void RemoveOptions(CURL* easy);
  // Status and headers received so far (worker thread, during the transfer).
  void ReadSoFar(CURL* easy);
  virtual const std::wstring* TargetPath() const { return nullptr; }
  virtual const char* Body() const { return nullptr; }
  virtual int32_t BodyLength() const { return 0; }
  virtual void ClosePartialFile() {}
  // Size of what the partial file holds so far; 0 for data requests.
  virtual int64_t WrittenSoFar() const { return 0; }
  virtual void RestartFromZero() {}
  // Forgets a body received by an attempt that is repeated from its start.
  virtual void DropPartialBody() {}
  void Collect(CURL* easy, int code) override;

  HttpRequest* Request() const { return m_request.get(); }
  const HeaderStore& Headers() const { return m_headers; }
  int32_t Status() const { return m_status; }
  bool Success() const { return m_success; }
  int32_t TransferCode() const { return m_code; }
  int32_t SubError() const { return m_subError; }
  const char* PrimaryIp() const { return m_primaryIp; }
  int64_t DownloadSpeed() const { return m_downloadSpeed; }
  int64_t UploadSpeed() const { return m_uploadSpeed; }
  int64_t TransferTime() const { return m_transferTime; }

 protected:
  virtual int WriterError() const { return 0; }
  // Code 18 with a partial file that has the whole announced size counts as complete.
  virtual bool PartialFileComplete() const { return false; }
  void Fail(int code, int subError);

  HeaderStore m_headers;
  std::unique_ptr<HttpRequest> m_request;

 private:
  void TakeHeaderText();

  std::atomic<int32_t> m_status{0};  // also read by delivery while the transfer runs
  int64_t m_downloadSpeed = 0, m_uploadSpeed = 0, m_transferTime = 0;
  std::unique_ptr<CurlStream::BufferWriter> m_headerWriter;
  size_t m_headerTaken = 0;  // bytes of the header writer already in the store
  bool m_success = false;
  int32_t m_code = 0;
  int32_t m_subError = 0;
  char m_primaryIp[64] = {0};
};

}  // namespace Base

namespace Data {

class DataResponse : public Base::HttpResponse {
 public:
  using HttpResponse::HttpResponse;
  void SetOptions(CURL* easy) override;
  void RemoveOptions(CURL* easy) override;
  const char* Body() const override { return m_body.Data().c_str(); }
  int32_t BodyLength() const override { return static_cast<int32_t>(m_body.Data().size()); }
  void DropPartialBody() override { m_body.Clear(); }

 private:
  CurlStream::BufferWriter m_body;
};

}  // namespace Data

namespace File {

class FileRequest;

class FileResponse : public Base::HttpResponse {
 public:
  explicit FileResponse(std::unique_ptr<Base::HttpRequest> request);
  void SetOptions(CURL* easy) override;
  void RemoveOptions(CURL* easy) override;
  const std::wstring* TargetPath() const override { return &m_request->TargetPath(); }
  void ClosePartialFile() override { m_writer.SetPath(std::wstring()); }
  int64_t WrittenSoFar() const override { return m_writer.OpenSize(); }
  void RestartFromZero() override;
  void Collect(CURL* easy, int code) override;

 protected:
  int WriterError() const override { return m_writer.Error(); }
  bool PartialFileComplete() const override;

 private:
  FileRequest* Request() const;
  std::wstring PartialPath() const;

  CurlStream::CacheWriter m_writer;
};

}  // namespace File
}  // namespace Http
