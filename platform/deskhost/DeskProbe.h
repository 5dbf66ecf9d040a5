#pragma once
// The host's test hook (off unless TAVLEN_UI_PROBE=1): a line protocol on
// $XDG_RUNTIME_DIR/tavlen/tavlendesk-probe (0600; peers of another uid are closed at once, as on
// the IPC sockets).  One request line, one answer line: "ok[ <payload>]" or "error <why>".
//
//   views                                registered views: [{"id":..,"visible":..}]
//   dump <view-id>                       every element of the view, in tree order; a window
//                                        also gives "screenRect" (its place on the screen) and
//                                        "available" (its screen's available area)
//   click <view-id> <element>            the user's click
//   context <view-id> <element>          the user's right click at the element's middle
//   check <view-id> <element> <0|1>      the user sets a check box
//   type <view-id> <element> <text>      the user types (the rest of the line)
//   key <view-id> <element> <key>        a key ("enter", "escape", "tab" or a number)
//   move <view-id> <x> <y>               the user drags the shown window's corner to x, y
//   tray                 the tray icon: type, picture, tooltip, last balloon, forced; its
//                        "screenRect" where the desktop's tray shows it
//   tray-click left|right [x y]|balloon  a user's click on the icon
//   menu                                 items of the open menu: [{"name","id","text","enabled"}];
//                                        drawn, each item also gives its "screenRect"
//   choose <item>                        picks a menu item by name or id
//   png <view-id> <file>                 draws the view's window into a PNG (needs a display)
//   screen <file>                        the whole screen as the desktop shows it, into a PNG
//   pick <folder>                        folder pickers opened from now on answer <folder> (the
//                                        toolkit's own picker, typed into and confirmed)
//
// A socket thread reads the lines; each runs as a task of the UI loop, the thread waiting for its
// answer (never the UI thread).  User actions are checked and answered first and done on a later
// turn, so an action that opens a modal window does not hold its answer back.
#include <atomic>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <thread>

#include "base/MessageLoop.h"
#include "platform/ipc/IpcSocket.h"

namespace deskhost {

class CDeskProbe {
 public:
  explicit CDeskProbe(std::shared_ptr<VurUrar::CMessageLoop> uiLoop);
  ~CDeskProbe();
  CDeskProbe(const CDeskProbe&) = delete;
  CDeskProbe& operator=(const CDeskProbe&) = delete;

  // Listens at path and starts the socket thread; false when the socket cannot be made.
  bool Start(const std::string& path);
  // Ends the socket thread and removes the socket; requests still waiting get an error.
  void Stop();

  // Who may talk to the probe; by default peers of this process's own uid.  Before Start.
  void SetPeerCheck(std::function<bool(const VurUrar::ipcsock::PeerCred&)> check) {
    m_peerCheck = std::move(check);
  }

  // One request line, run here and now; UI thread only.
  static std::string Execute(const std::string& line);

  // Longest request line accepted; a longer one closes its connection.
  static constexpr size_t kMaxLine = 64 * 1024;
  // How long the socket thread waits for the UI loop to answer.
  static constexpr int kAnswerTimeoutMs = 30000;

 private:
  struct Pending;
  class RequestTask;
  void ThreadMain();
  bool Serve(int fd);
  std::string AskUi(const std::string& line);

  std::shared_ptr<VurUrar::CMessageLoop> m_uiLoop;
  std::string m_path;
  int m_listenFd = -1;
  VurUrar::ipcsock::Waker m_waker;
  std::atomic<bool> m_stop{false};
  std::shared_ptr<Pending> m_waiting;  // the request the thread waits for (socket thread only)
  std::mutex m_waitLock;
  std::function<bool(const VurUrar::ipcsock::PeerCred&)> m_peerCheck;
  std::thread m_thread;
};

}  // namespace deskhost
