#pragma once
// Thread objects: each owns one named thread and the task loop that runs on it.  StartThread
// returns once the loop exists; StopThread posts a quit task and waits until the thread ended.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/MessageLoop.h"
#include "base/TimeLockEvent.h"
#include "base/base_export.h"

namespace VurUrar {

class TAVLEN_BASE_EXPORT CThreadBase {
 public:
  virtual void StopThread();
  virtual ~CThreadBase();
  CThreadBase(const CThreadBase&) = delete;
  CThreadBase& operator=(const CThreadBase&) = delete;

  // 1 when the thread was started or runs already, 0 when it could not be created.
  int StartThread();
  // The loop while the thread runs; empty before the start and after the end.
  std::shared_ptr<CMessageLoop> GetMsgLoop() const;
  // Non-null while a thread runs.
  HANDLE GetThreadHandle() const;
  uint32_t GetThreadId() const;

 protected:
  explicit CThreadBase(const std::string& name);
  virtual uint32_t Run() = 0;
  static uint32_t ThreadProc(void* param);
  // The body of Run for each kind: hands the new loop over, runs it, and cleans up.
  uint32_t RunLoop(std::shared_ptr<CMessageLoop>&& loop);
  // Posts a QuitTask; true when the caller should wait for the thread to end.
  bool RequestStop();
  // Joins the thread once it has ended (detaches it when called on the thread itself).
  void JoinEnded();
  // Joins a thread whose run has finished, before a new start.
  void JoinEndedIfIdle();
  CWaitableEvent& StoppedEvent();

 private:
  // Everything the thread itself touches.  The thread holds it too, so that an object destroyed
  // from one of its own tasks (which cannot wait for its own thread) leaves the ending thread
  // nothing freed to touch.
  struct State;
  std::shared_ptr<State> m_state;
  std::string m_name;
};

class TAVLEN_BASE_EXPORT CThreadDefault : public CThreadBase {
 public:
  explicit CThreadDefault(const std::string& name = std::string());
  ~CThreadDefault() override;

 protected:
  uint32_t Run() override;
};

class TAVLEN_BASE_EXPORT CThreadUI : public CThreadBase {
 public:
  explicit CThreadUI(const std::string& name = std::string());
  ~CThreadUI() override;
  // Waits for the thread to end while dispatching the calling thread's window messages.
  void StopThread() override;
  std::shared_ptr<CMessageLoopUI> GetMsgLoop() const;

 protected:
  uint32_t Run() override;
};

class TAVLEN_BASE_EXPORT CThreadIO : public CThreadBase {
 public:
  explicit CThreadIO(const std::string& name = std::string());
  ~CThreadIO() override;
  std::shared_ptr<CMessageLoopIO> GetMsgLoop() const;

 protected:
  uint32_t Run() override;
};

}  // namespace VurUrar
