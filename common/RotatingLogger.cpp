#include "common/RotatingLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Log files hold file names and account details: only their owner may read them.
constexpr mode_t kLogFileMode = 0600;

constexpr size_t kMaxPath = 1023;
constexpr size_t kMaxTimeFormat = 63;
constexpr size_t kMaxLineEnd = 15;

void SystemClock(struct timeval* tv) { ::gettimeofday(tv, nullptr); }

std::atomic<clib_log::ClockFn> g_clock{&SystemClock};

// Lines held for the next batch write and the line counter, shared by every writer of the
// process.  Allocated once and never destroyed, so that a writer destroyed late at exit
// still finds it.
struct HeldState {
  std::vector<std::string> lines;
  int counter = 1;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool WriteAll(int fd, const std::vector<std::string>& held, const std::string* last) {
  std::vector<struct iovec> iov;
  iov.reserve(held.size() + 1);
  for (const auto& l : held) iov.push_back({const_cast<char*>(l.data()), l.size()});
  if (last) iov.push_back({const_cast<char*>(last->data()), last->size()});
  size_t i = 0;
  while (i < iov.size()) {
    int cnt = static_cast<int>(std::min<size_t>(iov.size() - i, static_cast<size_t>(IOV_MAX)));
    ssize_t w = ::writev(fd, &iov[i], cnt);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Step over what was written, finishing a partly written element.
    size_t left = static_cast<size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) {
      left -= iov[i].iov_len;
      ++i;
    }
    if (i < iov.size() && left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
  return true;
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

clib_log::~clib_log() {
  std::lock_guard<std::recursive_mutex> g(lock_);
  HeldState& held = Held();
  if (held.lines.empty() || path_.empty()) return;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return;
  WriteAll(fd, held.lines, nullptr);
  ::close(fd);
  held.lines.clear();
  held.counter = 1;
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

void clib_log::SetClock(ClockFn clock) { g_clock.store(clock ? clock : &SystemClock); }

int clib_log::HeldLineCount() { return static_cast<int>(Held().lines.size()); }

std::vector<std::string> clib_log::HeldLines() { return Held().lines; }

int clib_log::log(int level, const char* format, ...) {
  if (!format || !*format) return -1;
  char buf[kBufferSize];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  size_t len = std::min<size_t>(static_cast<size_t>(n), kBufferSize - 1);
  return write_line(level, buf, len);
}

int clib_log::log_text(int level, const char* text, size_t len) {
  if (!text) return -1;
  if (len > kBufferSize - 1) len = kBufferSize - 1;
  return write_line(level, text, len);
}

int clib_log::write_line(int level, const char* text, size_t len) {
  struct timeval tv;
  g_clock.load()(&tv);

  std::lock_guard<std::recursive_mutex> g(lock_);
  if (path_.empty() || len == 0) return -1;

  struct tm local;
  time_t sec = tv.tv_sec;
  localtime_r(&sec, &local);

  // Build the line, cut to one byte less than the buffer.
  std::string line;
  line.reserve(len + 64);
  if (!time_format_.empty()) {
    if (sec != stamp_sec_ || stamp_format_ != time_format_) {
      char stamp[kMaxTimeFormat + 1];
      size_t sn = strftime(stamp, sizeof stamp, time_format_.c_str(), &local);
      stamp_text_.assign(stamp, sn);
      stamp_sec_ = sec;
      stamp_format_ = time_format_;
    }
    char head[96];
    int hn = snprintf(head, sizeof head, "%d][%d]", static_cast<int>(tv.tv_usec / 1000),
                      static_cast<int>(::getpid()));
    line.push_back('[');
    line.append(stamp_text_);
    line.append(head, static_cast<size_t>(hn));
  }
  line.append(text, len);
  line.append(line_end_);
  if (line.size() > kBufferSize - 1) line.resize(kBufferSize - 1);
  if (line.size() >= kBufferSize - 3) {
    // An over-long line keeps its first 102397 bytes and ends in CR LF.
    line.resize(kBufferSize - 3);
    line.append("\r\n");
  }

  std::string target = path_;
  if (!name_suffix_.empty()) {
    char suffix[kMaxPath + 1];
    size_t sn = strftime(suffix, sizeof suffix, name_suffix_.c_str(), &local);
    target.append(suffix, sn);
    if (target.size() > kMaxPath) target.resize(kMaxPath);
  }

  if (level > level_) return 0;

  rotate_locked(target);
  return batch_locked(target, std::move(line));
}

void clib_log::rotate_locked(const std::string& target) {
  const int n = file_num_;
  const int s = file_size_;
  if (n <= 0 || s <= 0) return;
  struct stat st;
  if (::stat(target.c_str(), &st) != 0) return;
  if (st.st_size <= static_cast<off_t>(s)) return;
  auto copy = [&](int b) { return b == 0 ? target : target + "." + std::to_string(b); };
  ::unlink(copy(n).c_str());
  for (int b = n; b >= 1; --b) ::rename(copy(b - 1).c_str(), copy(b).c_str());
}

int clib_log::batch_locked(const std::string& target, std::string&& line) {
  HeldState& held = Held();
  if (held.counter < 100) {
    held.lines.push_back(std::move(line));
    ++held.counter;
    return 0;
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) {
    // The held lines stay for the next try; this line is dropped.
    ++held.counter;
    return -1;
  }
  WriteAll(fd, held.lines, &line);
  ::close(fd);
  held.lines.clear();
  held.counter = 1;
  return 0;
}
