// Requests and the options they set on an easy handle.
#include "TavlenFetch/HttpRequest.h"

#include <chrono>

#include "TavlenFetch/CurlStream.h"
#include "TavlenFetch/FileSystem.h"
#include "TavlenFetch/HttpResponse.h"

namespace Http {
namespace Base {

// Describes one HTTP request and sets its options on an easy handle. The base class handles the
// URL, the header list and progress; PostRequest adds a body through its reader, and FileRequest
// resumes from a partial file. CreateResponse hands the request over to the response it creates.
// libcurl reports progress into m_record, which the other progress methods use under
// m_progressLock, with times from a millisecond counter that wraps at 32 bits.
uint32_t TickCount() {
  using namespace std::chrono;
  return static_cast<uint32_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

EasyOptionSetter::~EasyOptionSetter() = default;
EasyInfoGetter::~EasyInfoGetter() = default;

// m_hasProgress depends on the completion callback being valid, not on the progress one: without a
// valid completion, ProgressCallback records nothing.
HttpRequest::HttpRequest(const char* url, const char* headers, const Callbacks& callbacks)
    : m_hasProgress(callbacks.completion && callbacks.completion->IsValid()),
      m_startTick(TickCount()),
      m_url(url ? url : ""),
      m_headerText(headers ? headers : ""),
      m_completion(callbacks.completion),
      m_progress(callbacks.progress),
      m_fileName(callbacks.fileName),
      m_size(callbacks.size) {
  if (m_url.find("://") == std::string::npos) m_url = "http://" + m_url;
  for (ProgressRecord& s : m_snapshots) s.updateTick = m_startTick;
  size_t pos = 0;
  // Splits at CR or LF; the empty piece inside a CRLF is skipped by the end > pos test.
  // curl_slist_append copies the text, so the temporary string may go.
  while (pos < m_headerText.size()) {
    size_t end = m_headerText.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = m_headerText.size();
    if (end > pos)
      m_headerList = curl_slist_append(m_headerList, m_headerText.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
}

HttpRequest::~HttpRequest() { curl_slist_free_all(m_headerList); }

void HttpRequest::SetOptions(CURL* easy) {
  curl_easy_setopt(easy, MethodOption(), 1L);
  curl_easy_setopt(easy, CURLOPT_URL, m_url.c_str());
  // A redirect leads to http or https only, and never from https down to http: a package or a
  // page asked for over https is never fetched in the clear, nor from a file or another scheme.
  const bool secure = m_url.compare(0, 8, "https://") == 0 || m_url.compare(0, 8, "HTTPS://") == 0;
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  // libcurl keeps this pointer without copying the list, so the request has to outlive the
  // transfer.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, m_headerList);
  if (m_progress.Valid()) {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &HttpRequest::ProgressCallback);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
  } else {
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 1L);
  }
}

void HttpRequest::RemoveOptions(CURL* easy) {
  if (m_progress.Valid()) curl_easy_setopt(easy, CURLOPT_XFERINFODATA, nullptr);
}

std::shared_ptr<HttpResponse> HttpRequest::CreateResponse(std::unique_ptr<HttpRequest> request) {
  // Taken before the move, which leaves request empty. NewResponse then runs on an object whose
  // ownership is passed in as its own argument, so request must not be null.
  HttpRequest* r = request.get();
  return r->NewResponse(std::move(request));
}

std::shared_ptr<HttpResponse> HttpRequest::NewResponse(std::unique_ptr<HttpRequest> self) {
  return std::make_shared<Data::DataResponse>(std::move(self));
}

int HttpRequest::ProgressCallback(void* self, curl_off_t dlTotal, curl_off_t dlNow,
                                  curl_off_t ulTotal, curl_off_t ulNow) {
  HttpRequest* r = static_cast<HttpRequest*>(self);
  if (!r || !r->m_hasProgress) return 0;
  std::lock_guard<std::mutex> lock(r->m_progressLock);
  ProgressRecord& p = r->m_record;
  // libcurl also calls this when nothing has moved; only a change in one of the four numbers sets
  // the updated mark.
  if (p.dlTotal != dlTotal || p.dlNow != dlNow || p.ulTotal != ulTotal || p.ulNow != ulNow) {
    p.dlTotal = static_cast<double>(dlTotal);
    p.dlNow = static_cast<double>(dlNow);
    p.ulTotal = static_cast<double>(ulTotal);
    p.ulNow = static_cast<double>(ulNow);
    p.updated = true;
    p.updateTick = TickCount();
  }
  return 0;
}

ProgressRecord HttpRequest::ReadProgress() const {
  std::lock_guard<std::mutex> lock(m_progressLock);
  return m_record;
}

bool HttpRequest::TakeProgressDue(uint32_t now) {
  if (!m_hasProgress) return false;
  std::lock_guard<std::mutex> lock(m_progressLock);
  ProgressRecord& p = m_record;
  if (!p.updated || (p.dlTotal == 0 && p.ulTotal == 0)) return false;
  // The unsigned difference stays right when the tick counter wraps: from 4294967000 to 500 it is
  // 796, so no event is due yet. A lastEventTick of 0 means that there was none, hence a tick of 0
  // is stored as 1.
  if (p.lastEventTick != 0 && now - p.lastEventTick < 1000) return false;
  p.lastEventTick = now ? now : 1;
  return true;
}

bool HttpRequest::ShowsTotal() const {
  if (!m_hasProgress) return false;
  std::lock_guard<std::mutex> lock(m_progressLock);
  return m_record.dlTotal != 0 || m_record.ulTotal != 0;
}

bool HttpRequest::ProgressUpdated() const {
  if (!m_hasProgress) return false;
  std::lock_guard<std::mutex> lock(m_progressLock);
  return m_record.updated;
}

// TakeProgressDue leaves the mark set, so an event that was taken needs this call before the next
// change can be told apart.
void HttpRequest::ClearProgressUpdated() {
  std::lock_guard<std::mutex> lock(m_progressLock);
  m_record.updated = false;
}

}  // namespace Base

namespace Data {

std::shared_ptr<Base::HttpResponse> DataRequest::NewResponse(std::unique_ptr<HttpRequest> self) {
  return std::make_shared<DataResponse>(std::move(self));
}

PostRequest::PostRequest(const char* url, const char* headers, const Base::Callbacks& callbacks,
                         CurlStream::CurlReader* reader, bool owns)
    : DataRequest(url, headers, callbacks), m_reader(reader), m_ownsReader(owns) {}

PostRequest::~PostRequest() {
  if (m_ownsReader) delete m_reader;
}

void PostRequest::SetOptions(CURL* easy) {
  HttpRequest::SetOptions(easy);
  if (m_reader) m_reader->SetOptions(easy);
}

void PostRequest::RemoveOptions(CURL* easy) {
  HttpRequest::RemoveOptions(easy);
  if (m_reader) m_reader->RemoveOptions(easy);
}

// No body counts as rewound. A reader that does not override Seek returns false, so its body
// cannot be sent again.
bool PostRequest::RewindBody() { return !m_reader || m_reader->Seek(0); }

}  // namespace Data

namespace File {

FileRequest::FileRequest(const char* url, const char* headers, const std::wstring& target,
                         const Base::Callbacks& callbacks)
    : HttpRequest(url, headers, callbacks) {
  m_targetPath = target;
}

void FileRequest::SetOptions(CURL* easy) {
  HttpRequest::SetOptions(easy);
  if (m_fresh) return;
  int64_t size = 0;
  // A partial file of 4096 bytes makes libcurl ask for the rest from offset 4096. A missing or
  // empty one makes the request fresh, and while m_fresh stays set later calls return early
  // without looking at the disk.
  if (Fs::Stat(Fs::PartialPath(m_targetPath), &size) == Fs::Kind::kFile && size != 0) {
    m_resumeOffset = size;
    curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(size));
  } else {
    m_fresh = true;
  }
}

std::shared_ptr<Base::HttpResponse> FileRequest::NewResponse(std::unique_ptr<HttpRequest> self) {
  return std::make_shared<FileResponse>(std::move(self));
}

}  // namespace File
}  // namespace Http
