#pragma once
// Readers and writers that adapt libcurl's read, write and header callbacks to buffers and files.
// A reader supplies a request body; a writer takes a response body or its raw header text.
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace CurlStream {

class CurlReader {
 public:
  virtual ~CurlReader();
  // Installs the read and seek callbacks with this object as their data, and the body size.
  virtual void SetOptions(CURL* easy);
  virtual void RemoveOptions(CURL* easy);
  virtual int64_t Size() const = 0;
  virtual size_t Read(char* out, size_t size, size_t count) = 0;
  // Moves the next read to offset bytes from the start of the body; false when it cannot.  A
  // body sent again (a repeated attempt, a redirect) starts with a seek to 0.
  virtual bool Seek(int64_t offset) { return false; }

 private:
  static size_t ReadCallback(char* out, size_t size, size_t count, void* self);
  static int SeekCallback(void* self, curl_off_t offset, int origin);
};

// Reads a body from memory, either its own copy or the caller's buffer.
class BufferReader : public CurlReader {
 public:
  // With copy true the reader keeps a copy of the bytes, else it points to them.
  BufferReader(const void* data, int32_t size, bool copy);
  ~BufferReader() override;
  int64_t Size() const override { return m_size; }
  size_t Read(char* out, size_t size, size_t count) override;
  bool Seek(int64_t offset) override;

 private:
  const char* m_data;
  int32_t m_size;
  int32_t m_position = 0;
  bool m_ownsData;
};

class CurlWriter {
 public:
  // header true: takes the raw header text, else the body.
  explicit CurlWriter(bool header) : m_header(header) {}
  virtual ~CurlWriter();
  virtual void SetOptions(CURL* easy);
  virtual void RemoveOptions(CURL* easy);
  // Bytes taken; anything else than size * count makes libcurl abort with its write error.
  virtual size_t Write(const char* data, size_t size, size_t count) = 0;

 private:
  static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
  bool m_header;
};

// Collects bytes in memory, up to what a 32-bit length can report: beyond that the write fails.
class BufferWriter : public CurlWriter {
 public:
  static const size_t kMaxBytes = 0x7FFFFFFE;
  explicit BufferWriter(bool header = false) : CurlWriter(header) {}
  size_t Write(const char* data, size_t size, size_t count) override;
  const std::string& Data() const { return m_data; }
  void Clear() { m_data.clear(); }

 private:
  std::string m_data;
};

// Writes to a file that it opens on the first write: truncating it, or appending to it.  A cancel
// on another thread may close the file during a write, hence the mutex.
class FileWriter : public CurlWriter {
 public:
  FileWriter() : CurlWriter(false) {}
  ~FileWriter() override;
  size_t Write(const char* data, size_t size, size_t count) override;
  void SetTruncate(bool truncate);
  // The C runtime error number of the last failed open or write, 0 when none.
  int Error() const;

 protected:
  mutable std::mutex m_mutex;
  bool m_truncate = true;
  FILE* m_file = nullptr;
  std::wstring m_path;
  int m_error = 0;
};

// A file writer whose file can be switched: closing the open file and taking a new path.
class CacheWriter : public FileWriter {
 public:
  // An empty path leaves the writer closed.
  void SetPath(const std::wstring& path);
  // Size of the open file (what was written so far), 0 when none is open.
  int64_t OpenSize() const;
};

}  // namespace CurlStream
