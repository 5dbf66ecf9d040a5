#pragma once
// The seam between the element tree and a drawing backend.  The tree works alone (tests drive
// it headless); a backend that is installed hears of windows shown and hidden and of changed
// and destroyed elements, and turns what the user does into the calls of VeldTesting.h's
// user actions, so that a real click fires the same events and messages as a scripted one.
#include <functional>

#include "platform/veld/VeldNode.h"

namespace veld {

class IVeldBackend {
 public:
  virtual ~IVeldBackend() = default;
  virtual void OnWindowShown(CVeldNode* window) = 0;
  virtual void OnWindowHidden(CVeldNode* window) = 0;
  // Any property, child list or layout change of the node (it may be inside no window).
  virtual void OnNodeChanged(CVeldNode* node) = 0;
  virtual void OnNodeDestroyed(CVeldNode* node) = 0;
  // A web control asked to show a page (http or https).
  virtual void OnNavigate(CVeldNode* web, const std::wstring& url) = 0;
  // Called on every turn of a modal loop, so the backend can process its own events.
  virtual void OnModalTurn() = 0;
};

// Not owned; null removes it.  UI thread only.
void SetBackend(IVeldBackend* backend);
IVeldBackend* Backend();

// A nested loop on the UI thread, as a modal window runs: the thread's messages (the UI loop's
// tasks and timers) and the backend's turns, until `ended` answers true.  The thread's quit
// message ends it first and is posted again for the loops outside: then it returns false.
// A backend runs its own dialogs in it, so that what ends the application ends them too.
bool RunNestedLoop(const std::function<bool()>& ended);

}  // namespace veld
