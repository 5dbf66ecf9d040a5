#pragma once
// clib_log: the plain file writer behind the system log.  It prefixes each line with a
// time stamp, the milliseconds and the process id, holds lines in memory and writes them
// in batches of 100, and rotates its file by size through numbered copies.
#include <time.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/shared_export.h"
#include "platform/win/clock.h"  // struct timeval

class TAVLEN_SHARED_EXPORT clib_log {
 public:
  // Reads the wall clock: seconds since 1970 and microseconds.  Replaceable for tests.
  using ClockFn = void (*)(struct timeval* tv);

  explicit clib_log(const char* path = nullptr, const char* time_format = nullptr, int level = -1,
                    int file_num = -1, int file_size = -1, const char* name_suffix = nullptr,
                    const char* line_end = nullptr);
  ~clib_log();
  clib_log(const clib_log&) = delete;
  clib_log& operator=(const clib_log&) = delete;

  // Results: 0 for success, -1 for refusal.
  int init(const char* path);
  int set_level(int level);
  int set_file_num(int num);
  int set_file_size(int size);
  int set_time_format(const char* format);
  // Replaces the writer's own size check and renaming, made before each batch goes out, by
  // `rotation` (called with the file's path, under the writer's lock); null restores its own.
  using Rotation = std::function<void(const std::string& target)>;
  void set_rotation(Rotation rotation);
  int log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // The same with a finished text (no formatting step) logged at `time` (read from Now when
  // the entry was made); used by the log thread.
  int log_text(int level, const char* text, size_t len, const struct timeval& time);
  // The same logged now.
  int log_text(int level, const char* text, size_t len);
  // Writes the held lines now (what the destructor does at exit): 0, or -1 when they stay
  // held.  Before a process image is replaced (execv) nothing else would write them.
  int flush();

  const std::string& path() const { return path_; }
  int level() const { return level_; }
  int file_num() const { return file_num_; }
  int file_size() const { return file_size_; }
  const std::string& time_format() const { return time_format_; }

  // Size of the line buffers; a line is cut to one byte less.
  static constexpr size_t kBufferSize = 102400;

  // Replaces the clock of every writer (null restores the system clock).
  static void SetClock(ClockFn clock);
  // Reads the writers' clock.
  static void Now(struct timeval* tv);
  // Number of lines held in memory, shared by all writers of the process.
  static int HeldLineCount();
  // A copy of the held lines (for checks; call from the writing thread).
  static std::vector<std::string> HeldLines();

 private:
  int write_line(int level, const char* text, size_t len, const struct timeval& tv);
  void rotate_locked(const std::string& target);
  int batch_locked(const std::string& target, size_t line_start);

  std::string path_;
  std::string time_format_;
  std::string line_end_;
  int level_ = 0;
  int file_num_ = 5;
  int file_size_ = 10485760;
  std::string name_suffix_;
  Rotation rotation_;
  std::recursive_mutex lock_;
  // The last second whose time stamp was formatted, and that text.
  time_t stamp_sec_ = -1;
  struct tm stamp_tm_ {};
  std::string stamp_text_;
  std::string stamp_format_;
};
