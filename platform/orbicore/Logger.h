#pragma once
// The SDKs' log line.  Constructing a Logger opens a line, which is written to as an output
// stream; Logger::endl ends it and hands it to the log; destroying the logger hands over what
// was written since the last end.  Lines go to the process's common log (common/DiskLog.h,
// module "TavlenOrders", level 2) unless a test has put a sink of its own in place.
//
//   Logger() << "ServerRepo::makeDir - " << "errorcode:" << code << Logger::endl;
//
// The text is UTF-8.  Never write a password, token, ticket or key into a line.
#include <functional>
#include <sstream>
#include <string>

class Logger {
 public:
  using Sink = std::function<void(const std::string& line)>;

  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class T>
  Logger& operator<<(const T& value) {
    line_ << value;
    pending_ = true;
    return *this;
  }
  Logger& operator<<(Logger& (*manipulator)(Logger&)) { return manipulator(*this); }

  // Ends the line: hands it to the log and opens the next one.
  static Logger& endl(Logger& logger);

  // Replaces where finished lines go (empty: the common log again); returns the previous
  // sink.  Meant for tests; a line being handed over meanwhile still reaches one of the two.
  static Sink setSink(Sink sink);

 private:
  void flush();

  std::ostringstream line_;
  bool pending_ = false;  // something was written since the last end
};
