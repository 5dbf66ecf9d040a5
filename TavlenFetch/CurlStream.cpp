// Readers and writers over libcurl's callbacks.
#include "TavlenFetch/CurlStream.h"

#include <cerrno>
#include <cstring>

#include "TavlenFetch/FileSystem.h"

namespace CurlStream {

// Connects libcurl's C callbacks to reader and writer objects: SetOptions installs a static
// callback with the object as its data, and the callback forwards to the virtual Read, Seek or
// Write. RemoveOptions clears only the data pointer, so a read or write that still comes finds
// null and reports 0 bytes. File writers guard their file and path with one mutex, because another
// thread may switch the file during a transfer.
CurlReader::~CurlReader() = default;

void CurlReader::SetOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlReader::ReadCallback);
  curl_easy_setopt(easy, CURLOPT_READDATA, this);
  curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, &CurlReader::SeekCallback);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, this);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Size()));
}

void CurlReader::RemoveOptions(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_SEEKDATA, nullptr);
}

size_t CurlReader::ReadCallback(char* out, size_t size, size_t count, void* self) {
  return self ? static_cast<CurlReader*>(self)->Read(out, size, count) : 0;
}

int CurlReader::SeekCallback(void* self, curl_off_t offset, int origin) {
  // CANTSEEK lets libcurl look for another way to reposition the body, while FAIL ends the
  // request.
  if (!self || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  return static_cast<CurlReader*>(self)->Seek(offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

BufferReader::BufferReader(const void* data, int32_t size, bool copy)
    : m_data(static_cast<const char*>(data)), m_size(size < 0 ? 0 : size), m_ownsData(copy) {
  if (copy) {
    char* own = new char[m_size > 0 ? m_size : 1];
    if (m_size > 0) memcpy(own, data, m_size);
    m_data = own;
  }
}

BufferReader::~BufferReader() {
  if (m_ownsData) delete[] m_data;
}

size_t BufferReader::Read(char* out, size_t size, size_t count) {
  // A read at the end yields 0 bytes, which libcurl takes as the end of the body.
  size_t n = std::min(static_cast<size_t>(m_size - m_position), size * count);
  memcpy(out, m_data + m_position, n);
  m_position += static_cast<int32_t>(n);
  return n;
}

bool BufferReader::Seek(int64_t offset) {
  if (offset < 0 || offset > m_size) return false;
  m_position = static_cast<int32_t>(offset);
  return true;
}

CurlWriter::~CurlWriter() = default;

void CurlWriter::SetOptions(CURL* easy) {
  curl_easy_setopt(easy, m_header ? CURLOPT_HEADERFUNCTION : CURLOPT_WRITEFUNCTION,
                   &CurlWriter::WriteCallback);
  curl_easy_setopt(easy, m_header ? CURLOPT_HEADERDATA : CURLOPT_WRITEDATA, this);
}

void CurlWriter::RemoveOptions(CURL* easy) {
  curl_easy_setopt(easy, m_header ? CURLOPT_HEADERDATA : CURLOPT_WRITEDATA, nullptr);
}

size_t CurlWriter::WriteCallback(char* data, size_t size, size_t count, void* self) {
  return self ? static_cast<CurlWriter*>(self)->Write(data, size, count) : 0;
}

size_t BufferWriter::Write(const char* data, size_t size, size_t count) {
  // Compares with the room left, which cannot go below zero because the stored size never passes
  // kMaxBytes. With 0x7FFFFFF0 bytes held, 14 more fit and a block of 15 is refused whole.
  if (size * count > kMaxBytes - m_data.size()) return 0;
  m_data.append(data, size * count);
  return size * count;
}

FileWriter::~FileWriter() {
  if (m_file) fclose(m_file);
}

size_t FileWriter::Write(const char* data, size_t size, size_t count) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // m_truncate counts only here, when the file is opened, so SetTruncate does not affect a file
  // already open. After CacheWriter::SetPath the next block opens the new path; with an empty path
  // the write returns 0, which aborts the transfer.
  if (!m_file && !m_path.empty())
    m_file = Http::Fs::Open(m_path, m_truncate ? "wb" : "ab", &m_error);
  if (!m_file) return 0;
  size_t bytes = size * count;
  if (fwrite(data, 1, bytes, m_file) != bytes) {
    m_error = errno;
    return 0;
  }
  return bytes;
}

void FileWriter::SetTruncate(bool truncate) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_truncate = truncate;
}

int FileWriter::Error() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

void CacheWriter::SetPath(const std::wstring& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_file) {
    // Buffered bytes that cannot be written are a write failure like any other.
    if (fclose(m_file) != 0 && m_error == 0) m_error = errno;
    m_file = nullptr;
  }
  m_path = path;
}

int64_t CacheWriter::OpenSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_file) return 0;
  // Pushes out bytes still in the C runtime's buffer so that the size includes them.
  fflush(m_file);
  int64_t size = Http::Fs::SizeOfOpen(m_file);
  return size < 0 ? 0 : size;
}

}  // namespace CurlStream
