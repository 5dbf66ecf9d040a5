#pragma once
// The checking thread of the sync folder change (22219): the user's list of synced folders is
// checked there, one change at a time in the order they came, while the main loop goes on
// serving every other request.  A check may wait on the disk (a recorded folder on a mount that
// no longer answers is given a few seconds, the list's lock up to its own wait), so it never
// runs on the main loop; its result is carried back there, where the change is applied and
// answered.
//
//   checks->Post([=] { taken = TakeFolder(folder, &why); loop->PostTask(apply); });
//
// The thread is started by the first check and joined when its owner, the facade, goes.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace VurUrar {

class CFolderChecks {
 public:
  CFolderChecks() = default;
  ~CFolderChecks();
  CFolderChecks(const CFolderChecks&) = delete;
  CFolderChecks& operator=(const CFolderChecks&) = delete;

  // Runs `check` on the checking thread after the checks posted before it.
  void Post(std::function<void()> check);

 private:
  void Run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace VurUrar
