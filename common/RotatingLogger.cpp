#include "common/RotatingLogger.h"

#include <time.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/DiskUtilFile.h"
#include "platform/win/process.h"

namespace {

// Log files hold file names and account details: only their owner may read them.
constexpr unsigned kLogFileMode = 0600;

constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxTimeFormat = 63;
constexpr size_t kMaxLineEnd = 15;

void SystemClock(struct timeval* tv) {
  struct timespec ts;
  std::timespec_get(&ts, TIME_UTC);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
}

// The process id (read once per process, and again in a forked child).
int ProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// Writes `v` in decimal ("%d") at `out` (room for 11 bytes); returns the number of bytes.
size_t AppendDecimal(char* out, int v) {
  return static_cast<size_t>(std::to_chars(out, out + 11, v).ptr - out);
}

std::atomic<clib_log::ClockFn> g_clock{&SystemClock};

// Lines held for the next batch write, one after another in one buffer, and the line
// counter, shared by every writer of the process.  Allocated once and never destroyed, so that
// a writer destroyed late at exit still finds it.
struct HeldState {
  std::string text;
  std::vector<size_t> ends;  // end offset of each held line in text
  int counter = 1;
  void Clear() {
    text.clear();
    ends.clear();
  }
};

HeldState& Held() {
  static HeldState* held = new HeldState;
  return *held;
}

std::string Bounded(const char* s, size_t max) {
  if (!s) return std::string();
  size_t n = strnlen(s, max);
  return std::string(s, n);
}

bool CreateByAppending(const std::string& path) {
  VurUrar::DiskUtil::CDiskFile file;
  return file.Open(path, VurUrar::DiskUtil::CDiskFile::kAppend, kLogFileMode);
}

}  // namespace

clib_log::clib_log(const char* path, const char* time_format, int level, int file_num,
                   int file_size, const char* name_suffix, const char* line_end)
    : time_format_(time_format ? Bounded(time_format, kMaxTimeFormat)
                               : std::string("[%Y-%m-%d %H:%M:%S] ")),
      line_end_(line_end ? Bounded(line_end, kMaxLineEnd) : std::string("\n")),
      level_(level < 0 ? 0 : level),
      file_num_(file_num < 0 ? 5 : file_num),
      file_size_(file_size < 0 ? 10485760 : file_size),
      name_suffix_(Bounded(name_suffix, kMaxTimeFormat)) {
  if (path) {
    path_ = Bounded(path, kMaxPath);
    CreateByAppending(path_);
  }
}

clib_log::~clib_log() { flush(); }

int clib_log::flush() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  HeldState& held = Held();
  if (held.ends.empty() || path_.empty()) return 0;
  // The held lines would have rotated an oversized file on their way in.
  rotate_locked(path_);
  VurUrar::DiskUtil::CDiskFile file;
  if (!file.Open(path_, VurUrar::DiskUtil::CDiskFile::kAppend, kLogFileMode)) return -1;
  file.WriteAll(held.text.data(), held.text.size());
  file.Close();
  held.Clear();
  held.counter = 1;
  return 0;
}

int clib_log::init(const char* path) {
  if (!path) return -1;
  std::lock_guard<std::recursive_mutex> g(lock_);
  path_ = Bounded(path, kMaxPath);
  return CreateByAppending(path_) ? 0 : -1;
}

int clib_log::set_level(int level) {
  if (level < 0) return -1;
  level_ = level;
  return 0;
}

int clib_log::set_file_num(int num) {
  if (num < 0) return -1;
  file_num_ = num;
  return 0;
}

int clib_log::set_file_size(int size) {
  if (size < 0) return -1;
  file_size_ = size;
  return 0;
}

int clib_log::set_time_format(const char* format) {
  if (!format) return -1;
  std::lock_guard<std::recursive_mutex> g(lock_);
  time_format_ = Bounded(format, kMaxTimeFormat);
  return 0;
}

void clib_log::set_rotation(Rotation rotation) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  rotation_ = std::move(rotation);
}

void clib_log::SetClock(ClockFn clock) { g_clock.store(clock ? clock : &SystemClock); }

void clib_log::Now(struct timeval* tv) { g_clock.load()(tv); }

int clib_log::HeldLineCount() { return static_cast<int>(Held().ends.size()); }

std::vector<std::string> clib_log::HeldLines() {
  const HeldState& held = Held();
  std::vector<std::string> lines;
  size_t begin = 0;
  for (size_t end : held.ends) {
    lines.push_back(held.text.substr(begin, end - begin));
    begin = end;
  }
  return lines;
}

int clib_log::log(int level, const char* format, ...) {
  if (!format || !*format) return -1;
  char buf[kBufferSize];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = std::min<size_t>(static_cast<size_t>(n), kBufferSize - 1);
  struct timeval tv;
  Now(&tv);
  return write_line(level, buf, len, tv);
}

int clib_log::log_text(int level, const char* text, size_t len, const struct timeval& time) {
  if (!text) return -1;
  if (len > kBufferSize - 1) len = kBufferSize - 1;
  return write_line(level, text, len, time);
}

int clib_log::log_text(int level, const char* text, size_t len) {
  struct timeval tv;
  Now(&tv);
  return log_text(level, text, len, tv);
}

int clib_log::write_line(int level, const char* text, size_t len, const struct timeval& tv) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (path_.empty() || len == 0) return -1;

  // Local time and its stamp change once a second.
  const time_t sec = tv.tv_sec;
  if (sec != stamp_sec_ || stamp_format_ != time_format_) {
    localtime_r(&sec, &stamp_tm_);
    char stamp[kMaxTimeFormat + 1];
    size_t sn =
        time_format_.empty() ? 0 : strftime(stamp, sizeof stamp, time_format_.c_str(), &stamp_tm_);
    stamp_text_.assign(stamp, sn);
    stamp_sec_ = sec;
    stamp_format_ = time_format_;
  }

  // The file written: the path, or the path with the expanded name suffix.
  const std::string* target = &path_;
  std::string suffixed;
  if (!name_suffix_.empty()) {
    char suffix[kMaxPath + 1];
    size_t sn = strftime(suffix, sizeof suffix, name_suffix_.c_str(), &stamp_tm_);
    suffixed = path_;
    suffixed.append(suffix, sn);
    if (suffixed.size() > kMaxPath) suffixed.resize(kMaxPath);
    target = &suffixed;
  }

  if (level > level_) return 0;

  // Build the line at the end of the held text, cut to one byte less than the buffer.
  HeldState& held = Held();
  const size_t start = held.text.size();
  std::string& line = held.text;
  if (!time_format_.empty()) {
    char head[48];  // two ints of at most 11 bytes each and 3 bytes between and after them
    size_t hn = AppendDecimal(head, static_cast<int>(tv.tv_usec / 1000));
    memcpy(head + hn, "][", 2);
    hn += 2;
    hn += AppendDecimal(head + hn, ProcessId());
    head[hn++] = ']';
    line.push_back('[');
    line.append(stamp_text_);
    line.append(head, hn);
  }
  line.append(text, len);
  line.append(line_end_);
  if (line.size() - start > kBufferSize - 1) line.resize(start + kBufferSize - 1);
  if (line.size() - start >= kBufferSize - 3) {
    // An over-long line keeps its first 102397 bytes and ends in CR LF.
    line.resize(start + kBufferSize - 3);
    line.append("\r\n");
  }
  return batch_locked(*target, start);
}

void clib_log::rotate_locked(const std::string& target) {
  if (rotation_) return rotation_(target);
  const int n = file_num_;
  const int s = file_size_;
  if (n <= 0 || s <= 0) return;
  const int64_t size = VurUrar::DiskUtil::FileSizeOf(target);
  if (size < 0) return;
  if (size <= static_cast<int64_t>(s)) return;
  auto copy = [&](int b) { return b == 0 ? target : target + "." + std::to_string(b); };
  VurUrar::DiskUtil::RemoveFile(copy(n));
  for (int b = n; b >= 1; --b) VurUrar::DiskUtil::RenameReplacing(copy(b - 1), copy(b));
}

int clib_log::batch_locked(const std::string& target, size_t line_start) {
  HeldState& held = Held();
  if (held.counter < 100) {
    held.ends.push_back(held.text.size());
    ++held.counter;
    return 0;
  }
  // The file only grows by these batch writes, so the size check that decides rotation is
  // made here, before the batch goes out: the files end up as if each line had checked.
  rotate_locked(target);
  VurUrar::DiskUtil::CDiskFile file;
  if (!file.Open(target, VurUrar::DiskUtil::CDiskFile::kAppend, kLogFileMode)) {
    // The held lines stay for the next try; this line is dropped.
    held.text.resize(line_start);
    ++held.counter;
    return -1;
  }
  file.WriteAll(held.text.data(), held.text.size());
  file.Close();
  held.Clear();
  held.counter = 1;
  return 0;
}
