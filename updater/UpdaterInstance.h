#pragma once
// One updater per session: the lock "Zenvoro-TavlenDesk-Upgrade", and the way a second start
// brings the running instance's window forward.  The running instance listens on a socket in
// the user's runtime folder ("Zenvoro-TavlenDesk-Upgrade.show", only the same user may ask);
// a second instance connects, which asks for the window, and ends.
//
//   CShowRequests requests;                        // first instance
//   requests.Listen(window, kShowMessage);         // each request posts kShowMessage
//   AskRunningInstanceToShow();                    // second instance
#include <string>
#include <thread>

#include "platform/win/message_queue.h"

namespace VurUrar {
namespace Update {

extern const wchar_t kInstanceMutex[];

// <runtime folder>/Zenvoro-TavlenDesk-Upgrade.show, or "" without a runtime folder.
std::string ShowRequestSocketPath();
// True when a running instance took the request.
bool AskRunningInstanceToShow();

class CShowRequests {
 public:
  CShowRequests() = default;
  ~CShowRequests();
  CShowRequests(const CShowRequests&) = delete;
  CShowRequests& operator=(const CShowRequests&) = delete;

  // Listens (replacing a socket left by an instance that died) and posts message to window
  // for every request of this user; false when the socket cannot be made.
  bool Listen(HWND window, UINT message);

 private:
  void Serve(HWND window, UINT message);

  int m_listener = -1;
  int m_stop[2] = {-1, -1};
  std::string m_path;
  std::thread m_thread;
};

}  // namespace Update
}  // namespace VurUrar
