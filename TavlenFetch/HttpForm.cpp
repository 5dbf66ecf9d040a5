// Multipart forms over libcurl's MIME parts.
#include "TavlenFetch/HttpForm.h"

#include "TavlenFetch/FileSystem.h"

namespace Http {
namespace Base {

// Builds a multipart body from recorded parts and streams its files while the request is sent.
// AddValue and AddFile only record parts; SetOptions turns the record into a fresh libcurl part
// list for one easy handle, and libcurl then pulls file contents through ReadFile and repositions
// them through SeekFile. Each file part keeps its open file, position and declared length in its
// FileEntry.
HttpForm::HttpForm() = default;

HttpForm::~HttpForm() {
  // The part list goes first because its file parts hold pointers into m_files.
  curl_mime_free(m_mime);
  for (FileEntry& e : m_files)
    if (e.file) fclose(e.file);
}

void HttpForm::AddValue(const char* name, const char* value) {
  m_parts.push_back({name, value, nullptr});
}

void HttpForm::AddFile(const char* name, const std::wstring& path) {
  m_files.emplace_back();
  // The part stores the address of this entry, which stays valid because std::list does not move
  // its elements when it grows.
  FileEntry& entry = m_files.back();
  entry.path = path;
  int error = 0;
  if (FILE* f = Fs::Open(path, "rb", &error)) {
    int64_t size = Fs::SizeOfOpen(f);
    entry.length = size < 0 ? 0 : size;
    fclose(f);
  }
  m_parts.push_back({name, Fs::Narrow(Fs::LastComponent(path, true)), &entry});
}

void HttpForm::SetOptions(CURL* easy) {
  curl_mime_free(m_mime);
  m_mime = curl_mime_init(easy);
  for (Part& p : m_parts) {
    curl_mimepart* part = curl_mime_addpart(m_mime);
    curl_mime_name(part, p.name.c_str());
    if (!p.file) {
      curl_mime_data(part, p.value.c_str(), CURL_ZERO_TERMINATED);
      continue;
    }
    if (p.file->file) fclose(p.file->file);
    p.file->file = nullptr;
    p.file->position = 0;
    curl_mime_filename(part, p.value.c_str());
    curl_mime_data_cb(part, p.file->length, &HttpForm::ReadFile, &HttpForm::SeekFile, nullptr,
                      p.file);
  }
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, m_mime);
}

// The handle lets go of the part list, which may then be freed on any thread.
void HttpForm::RemoveOptions(CURL* easy) { curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr); }

size_t HttpForm::ReadFile(char* out, size_t size, size_t count, void* p) {
  FileEntry* entry = static_cast<FileEntry*>(p);
  int error = 0;
  // Opens only at position 0. At a later position a null file means the part has ended, so a
  // further call returns 0 instead of starting over.
  if (!entry->file && entry->position == 0) entry->file = Fs::Open(entry->path, "rb", &error);
  if (!entry->file) return 0;
  // Never more than the declared length: a file that grew since it was added must not overrun
  // the part.
  size_t want = std::min<int64_t>(size * count, entry->length - entry->position);
  size_t n = fread(out, 1, want, entry->file);
  entry->position += n;
  if (n == 0 || entry->position >= entry->length) {
    fclose(entry->file);
    entry->file = nullptr;
  }
  return n;
}

int HttpForm::SeekFile(void* p, curl_off_t offset, int origin) {
  FileEntry* entry = static_cast<FileEntry*>(p);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (entry->file) fclose(entry->file);
  entry->file = nullptr;
  entry->position = offset;
  // ReadFile opens the file by itself at position 0; at another offset it would not, so the file
  // is opened and positioned below.
  if (offset == 0) return CURL_SEEKFUNC_OK;
  int error = 0;
  entry->file = Fs::Open(entry->path, "rb", &error);
  if (!entry->file || fseeko(entry->file, offset, SEEK_SET) != 0) return CURL_SEEKFUNC_FAIL;
  return CURL_SEEKFUNC_OK;
}

}  // namespace Base
}  // namespace Http
