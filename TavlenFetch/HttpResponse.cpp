// Responses: receiving a transfer and collecting its result.
#include "TavlenFetch/HttpResponse.h"

#include <cerrno>
#include <cstring>

#include "TavlenFetch/FileSystem.h"

namespace Http {
namespace Base {

HttpResponse::HttpResponse(std::unique_ptr<HttpRequest> request) : m_request(std::move(request)) {}

HttpResponse::~HttpResponse() = default;

// The header writer is created on the first call and stays until Collect destroys it, so the
// restarts in between go on adding to the same text.
void HttpResponse::SetOptions(CURL* easy) {
  if (!m_headerWriter) m_headerWriter.reset(new CurlStream::BufferWriter(true));
  m_headerWriter->SetOptions(easy);
}

void HttpResponse::RemoveOptions(CURL* easy) {
  if (m_headerWriter) m_headerWriter->RemoveOptions(easy);
  if (m_request) m_request->RemoveOptions(easy);
}

// Hands over just the bytes past m_headerTaken, so it can run repeatedly during a transfer: with
// 300 bytes received and 120 already taken, it adds the last 180.
void HttpResponse::TakeHeaderText() {
  if (!m_headerWriter) return;
  const std::string& text = m_headerWriter->Data();
  if (text.size() > m_headerTaken) m_headers.Add(text.substr(m_headerTaken));
  m_headerTaken = text.size();
}

void HttpResponse::ReadSoFar(CURL* easy) {
  if (m_status == 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    m_status = static_cast<int32_t>(status);
  }
  TakeHeaderText();
}

// ENOSPC and EACCES turn a write error into the library's own codes; with another cause the code
// stays as given and the sub error tells why.
void HttpResponse::Fail(int code, int subError) {
  m_code = code;
  m_subError = subError;
  if (code == CURLE_WRITE_ERROR && subError == ENOSPC) m_code = kCodeDiskFull;
  if (code == CURLE_WRITE_ERROR && subError == EACCES) m_code = kCodeAccessDenied;
  m_success = false;
}

void HttpResponse::Collect(CURL* easy, int code) {
  if (m_status == 0) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    m_status = static_cast<int32_t>(status);
  }
  // The remaining header bytes are taken and the handle's pointers removed before the writer is
  // destroyed. PartialFileComplete, called further down, needs the complete headers.
  if (m_headerWriter) {
    TakeHeaderText();
    m_headerWriter->RemoveOptions(easy);
    m_headerWriter.reset();
  }
  char* ip = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) {
    // The string belongs to the handle, so it is copied. strncpy writes no terminator when the
    // text fills the buffer, hence the explicit one.
    strncpy(m_primaryIp, ip, sizeof(m_primaryIp) - 1);
    m_primaryIp[sizeof(m_primaryIp) - 1] = '\0';
  }
  curl_off_t down = 0, up = 0;
  double seconds = 0;
  curl_easy_getinfo(easy, CURLINFO_SPEED_DOWNLOAD_T, &down);
  curl_easy_getinfo(easy, CURLINFO_SPEED_UPLOAD_T, &up);
  curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &seconds);
  m_downloadSpeed = down;
  m_uploadSpeed = up;
  // Seconds become whole milliseconds with the rest cut off: 1.2509 gives 1250.
  m_transferTime = static_cast<int64_t>(seconds * 1000);

  if (code == CURLE_PARTIAL_FILE && PartialFileComplete()) code = CURLE_OK;
  m_subError = 0;
  m_code = code;
  if (code == CURLE_WRITE_ERROR) Fail(code, WriterError());
  // Both parts must hold: a 404 whose transfer ended with code 0 is not a success.
  m_success = m_code == 0 && (m_status == 200 || m_status == 206 || m_status == 304);
}

}  // namespace Base

namespace Data {

void DataResponse::SetOptions(CURL* easy) {
  m_body.SetOptions(easy);
  HttpResponse::SetOptions(easy);
}

void DataResponse::RemoveOptions(CURL* easy) {
  m_body.RemoveOptions(easy);
  HttpResponse::RemoveOptions(easy);
}

}  // namespace Data

namespace File {

FileResponse::FileResponse(std::unique_ptr<Base::HttpRequest> request)
    : HttpResponse(std::move(request)) {
  m_writer.SetTruncate(true);
}

// The cast is unchecked and relies on this response having been constructed with a FileRequest.
FileRequest* FileResponse::Request() const { return static_cast<FileRequest*>(m_request.get()); }

std::wstring FileResponse::PartialPath() const { return Fs::PartialPath(m_request->TargetPath()); }

void FileResponse::SetOptions(CURL* easy) {
  m_writer.SetOptions(easy);
  m_writer.SetTruncate(Request()->Fresh());
  m_writer.SetPath(PartialPath());
  HttpResponse::SetOptions(easy);
}

void FileResponse::RemoveOptions(CURL* easy) {
  m_writer.RemoveOptions(easy);
  HttpResponse::RemoveOptions(easy);
}

// The request's offset goes back to 0 together with the file, because PartialFileComplete derives
// the expected size from it. The empty path closes the file before truncate mode and the path are
// set again.
void FileResponse::RestartFromZero() {
  Request()->SetFresh(true);
  Request()->SetResumeOffset(0);
  m_writer.SetPath(std::wstring());
  m_writer.SetTruncate(true);
  m_writer.SetPath(PartialPath());
}

// Needs a total that the headers reveal and a regular file of exactly that size. Collect has
// closed the writer by then, so buffered bytes are counted too.
bool FileResponse::PartialFileComplete() const {
  int64_t expected = 0, size = 0;
  if (!Base::ExpectedTotal(m_headers, Status(), Request()->ResumeOffset(), &expected)) return false;
  return Fs::Stat(PartialPath(), &size) == Fs::Kind::kFile && size == expected;
}

void FileResponse::Collect(CURL* easy, int code) {
  // Closing flushes what is buffered: a failure there is a failed write of the transfer.
  m_writer.SetPath(std::wstring());
  // Only a transfer that otherwise succeeded gets this code; an earlier failure keeps its own.
  if (code == CURLE_OK && m_writer.Error() != 0) code = CURLE_WRITE_ERROR;
  HttpResponse::Collect(easy, code);
  // On failure the partial file keeps its name and the target is left untouched.
  if (!Success()) return;
  // A download that cannot take its final name is not done: the caller would find no file.
  int error = Fs::Replace(PartialPath(), m_request->TargetPath());
  if (error != 0) Fail(CURLE_WRITE_ERROR, error);
}

}  // namespace File
}  // namespace Http
