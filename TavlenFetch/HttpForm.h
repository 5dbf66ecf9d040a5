#pragma once
// A multipart form: text parts whose name and value libcurl copies, and file parts whose contents
// are streamed from the file when the request is sent.  libcurl's part list is built anew for
// each request that sends the form, so that a form can be sent more than once (by one request at a
// time).
//
//   ZENTHTTPFORM form = ZentCreateForm();
//   ZentFormAddValue(form, "version", "3.0.0.688");
//   ZentFormAddFile(form, "dump", L"/tmp/dumps/hung.dmp");   // file name "hung.dmp"
#include <curl/curl.h>

#include <cstdio>
#include <list>
#include <mutex>
#include <string>

#include "TavlenFetch/CurlStream.h"

namespace Http {
namespace Base {

class HttpForm : public CurlStream::CurlReader {
 public:
  HttpForm();
  ~HttpForm() override;
  HttpForm(const HttpForm&) = delete;
  HttpForm& operator=(const HttpForm&) = delete;

  void AddValue(const char* name, const char* value);
  // The part declares the file's size at this moment as its length (0 when it cannot be read).
  void AddFile(const char* name, const std::wstring& path);

  // Sets the form as the multipart body of the request.
  void SetOptions(CURL* easy) override;
  void RemoveOptions(CURL* easy) override;
  int64_t Size() const override { return 0; }
  size_t Read(char*, size_t, size_t) override { return 0; }
  // libcurl rewinds the part list (and through SeekFile each file part) whenever it sends it.
  bool Seek(int64_t offset) override { return offset == 0; }

 private:
  // A file part's source: opened on the first read, closed at its end.
  struct FileEntry {
    FILE* file = nullptr;
    std::wstring path;
    int64_t length = 0;
    int64_t position = 0;
  };
  static size_t ReadFile(char* out, size_t size, size_t count, void* entry);
  static int SeekFile(void* entry, curl_off_t offset, int origin);

  struct Part {
    std::string name, value;
    FileEntry* file;  // null for a text part
  };

  curl_mime* m_mime = nullptr;
  std::list<FileEntry> m_files;
  std::list<Part> m_parts;
};

}  // namespace Base
}  // namespace Http
