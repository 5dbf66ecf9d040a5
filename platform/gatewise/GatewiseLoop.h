#pragma once
// How the sign-in stand-ins answer on the UI loop: a function run on a later turn of the loop
// of a thread (the thread that made the request), or dropped when that thread has no loop any
// more.  Objects that a late answer may no longer find hand out a link that they clear when
// they go; the answer looks at it on their own thread only.
#include <cstdint>
#include <functional>
#include <utility>

#include "base/MessageLoop.h"

namespace gatewise {

class FunctionTask : public VurUrar::CTask {
 public:
  explicit FunctionTask(std::function<void()> fn) : m_fn(std::move(fn)) {}
  void Run() override { m_fn(); }

 private:
  std::function<void()> m_fn;
};

inline void PostTo(uint32_t thread, std::function<void()> fn) {
  if (VurUrar::CMessageLoop* loop = VurUrar::CMessageLoop::Self(thread))
    loop->PostTask(new FunctionTask(std::move(fn)), 0);
}

}  // namespace gatewise
