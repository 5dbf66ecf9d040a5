/*
 * Reads the code or text out of an exception_ptr by rethrowing it and catching by type, as the
 * pointer itself gives no access to the exception.
 */
#include "platform/rx/errors.h"

namespace rx {

int code_of(const std::exception_ptr& error, int fallback) {
  if (!error) return fallback;
  try {
    std::rethrow_exception(error);
  } catch (const coded_error& e) {
    return e.code();
  } catch (...) {
    return fallback;
  }
}

std::string what_of(const std::exception_ptr& error) {
  if (!error) return std::string();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace rx
