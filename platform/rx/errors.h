#pragma once
// Failures that carry an integer code.  The message is the code in decimal and nothing else
// ("-7", "1002"), so a reader that only has the message still sees the code; readers that
// know the type take code() instead.
#include <exception>
#include <stdexcept>
#include <string>

namespace rx {

class coded_error : public std::runtime_error {
 public:
  explicit coded_error(int code) : std::runtime_error(std::to_string(code)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

inline std::exception_ptr make_coded_error(int code) {
  return std::make_exception_ptr(coded_error(code));
}

// The code of a failure when it carries one, else `fallback`.
int code_of(const std::exception_ptr& error, int fallback);

// The failure's message (what()), or "unknown error" for a failure that is no std::exception.
std::string what_of(const std::exception_ptr& error);

}  // namespace rx
