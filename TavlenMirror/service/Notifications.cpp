#include "service/Notifications.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "base/MessageLoop.h"

namespace VurUrar {
namespace notify {

namespace {

// Short against what a person sees in a list of files, long against the few milliseconds a small
// file spends between its first progress and its result.
const int kDefaultFileInfoWindowMs = 50;
// This many waiting notices leave at once, so that a flood holds little memory.
const size_t kMaxWaitingFileInfo = 256;

struct WaitingFileInfo {
  ipc::CNotifySyncFileInfoReq request;
  bool progress;
};

struct FileInfoGate {
  // Held while a batch is handed to the channel, so that batches and the notifications sent
  // after them keep their order.
  std::mutex sendLock;
  std::mutex lock;
  std::vector<WaitingFileInfo> waiting;
  // True while a flush task is on the channel's loop; only that task clears it.
  bool flushPosted = false;
  std::atomic<int> windowMs{kDefaultFileInfoWindowMs};
};

// Never destroyed: a flush task may be deleted by a loop that ends during exit.
FileInfoGate& Gate() {
  static FileInfoGate* gate = new FileInfoGate;
  return *gate;
}

bool SameFile(const ipc::CNotifySyncFileInfoReq& a, const ipc::CNotifySyncFileInfoReq& b) {
  return a.file_name == b.file_name && a.file_path == b.file_path && a.source == b.source &&
         a.operation == b.operation;
}

class FlushTask : public CTask {
 public:
  ~FlushTask() override {
    if (ran_) return;
    // Deleted unrun (the loop ended): the next notice posts a new task.
    std::lock_guard<std::mutex> g(Gate().lock);
    Gate().flushPosted = false;
  }
  void Run() override {
    ran_ = true;
    {
      std::lock_guard<std::mutex> g(Gate().lock);
      Gate().flushPosted = false;
    }
    FlushFileInfo();
  }

 private:
  bool ran_ = false;
};

void Gather(const ipc::CNotifySyncFileInfoReq& request, bool progress) {
  CIpcTavlenDaemonServerProxy* proxy = CIpcTavlenDaemonServerProxy::GetSingletonPtr();
  if (!proxy) return;
  boost::shared_ptr<CIpcTavlenDaemonServerMgr> mgr = proxy->GetCmdMgr();
  if (!mgr) return;
  FileInfoGate& gate = Gate();
  bool post = false, now = false;
  {
    std::lock_guard<std::mutex> g(gate.lock);
    std::vector<WaitingFileInfo>& waiting = gate.waiting;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (!it->progress || !SameFile(it->request, request)) continue;
      if (progress) {
        it->request = request;
        return;
      }
      waiting.erase(it);
      break;  // a file has at most one progress waiting
    }
    waiting.push_back(WaitingFileInfo{request, progress});
    if (waiting.size() >= kMaxWaitingFileInfo) {
      now = true;
    } else if (!gate.flushPosted) {
      gate.flushPosted = true;
      post = true;
    }
  }
  if (now) {
    FlushFileInfo();
    return;
  }
  if (!post) return;
  std::shared_ptr<CMessageLoop> loop = mgr->GetMsgLoop();
  if (loop) {
    loop->PostTask(new FlushTask, gate.windowMs.load());
    return;
  }
  {
    std::lock_guard<std::mutex> g(gate.lock);
    gate.flushPosted = false;
  }
  FlushFileInfo();
}

}  // namespace

void FlushFileInfo() {
  FileInfoGate& gate = Gate();
  std::lock_guard<std::mutex> s(gate.sendLock);
  std::vector<WaitingFileInfo> batch;
  {
    std::lock_guard<std::mutex> g(gate.lock);
    if (gate.waiting.empty()) return;
    batch.swap(gate.waiting);
  }
  for (const WaitingFileInfo& w : batch)
    SendNow(&CIpcTavlenDaemonServerMgr::m_cmdNotifySyncFileInfo, w.request);
}

void SetFileInfoWindowMs(int ms) { Gate().windowMs.store(ms > 0 ? ms : 0); }

int FileInfoWindowMs() { return Gate().windowMs.load(); }

void FileProgress(const ipc::CNotifySyncFileInfoReq& r) { Gather(r, true); }

void FileInfo(const ipc::CNotifySyncFileInfoReq& r) { Gather(r, false); }

}  // namespace notify
}  // namespace VurUrar
