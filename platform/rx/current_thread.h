#pragma once
// The current-thread scheduler: work runs on the calling thread.  Work scheduled while the
// thread is already running scheduled work is queued and runs, in order, when the outer work
// returns, so a stream that ends inside its own subscription does not nest the next
// subscription inside it.  Nothing ever moves to another thread.
#include <functional>

namespace rx {
namespace current_thread {

void schedule(std::function<void()> work);
// True while this thread runs scheduled work.
bool is_busy();

}  // namespace current_thread
}  // namespace rx
