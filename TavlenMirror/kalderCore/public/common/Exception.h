// Exceptions of the engine core. They are thrown only for misuse and for the abort of the
// patch phase; ordinary failures travel in a kalder::Error.
#pragma once

#include <exception>
#include <string>

namespace kalder {

class Exception : public std::exception {
public:
    explicit Exception(const std::string& message) : message_(message) {}
    Exception(const Exception&) = default;
    ~Exception() override;
    const char* what() const noexcept override;

private:
    std::string message_;
};

// A required object was not given ("NO looper provided.").
class NullPointer : public Exception {
public:
    using Exception::Exception;
    ~NullPointer() override;
};

// An object was used in a state that does not allow the call.
class InvalidState : public Exception {
public:
    using Exception::Exception;
    ~InvalidState() override;
};

// An operation that a subclass has to override was not overridden.
class NotImplement : public Exception {
public:
    using Exception::Exception;
    ~NotImplement() override;
};

// The conflict policy answered abort while patches were applied.
class PatchAbort : public Exception {
public:
    using Exception::Exception;
    ~PatchAbort() override;
};

}  // namespace kalder
