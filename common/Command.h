#pragma once
// CCommand: an executable that does its work as a queue of atomics run one after another.
// The base keeps the queue, the current atomic, a state readable as text, a progress event and
// a progress notification raised once the configuration centre's command start delay after
// the start.  A derived command's ExecuteInternal takes atomics with GetNextAtomic, subscribes
// to their end events, executes them and finally completes:
//
//   void ExecuteInternal() override {
//     if (!HasWork()) { OnComplete(); return; }
//     auto a = GetNextAtomic();
//     a->SubscribeOnEnd(boost::bind(&CMyCmd::OnAtomicEnd, this, _1), 0);
//     a->Execute();
//   }
//   void OnAtomicEnd(CDiskExecutable* a) {
//     m_commandCode = a->GetResult();
//     if (m_commandCode) { m_errMsg = a->GetErrMsg(); OnComplete(); } else ExecuteInternal();
//   }
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "common/Atomic.h"
#include "common/Executable.h"
#include "common/shared_export.h"

namespace VurUrar {

enum EN_CMD_STATE {
  CMD_STATE_READY = 0,
  CMD_STATE_RUNNING = 1,
  CMD_STATE_PAUSING = 2,
  CMD_STATE_PAUSED = 3,
  CMD_STATE_COMPLETE = 4,
  CMD_STATE_ERROR = 5,
  CMD_STATE_CANCELING = 6,
  CMD_STATE_CANCELED = 7,
  CMD_STATE_EXCEPTION = 8,
};

class TAVLEN_SHARED_EXPORT CCommand : public CDiskExecutable {
 public:
  enum EN_CMD_TYPE { CMD_TYPE_DEFAULT = 0 };
  using Creator = std::function<CCommand*()>;

  class DelayedNotify;

  explicit CCommand(const std::wstring& name = std::wstring(), bool notify = false);
  ~CCommand() override;

  void Execute() override;
  virtual void OnUserAction(int action, int param);
  virtual void SetOwner(uint64_t owner) { m_owner = owner; }
  virtual EN_CMD_TYPE GetType() { return CMD_TYPE_DEFAULT; }

  boost::signals2::connection SubscribeOnProgress(const Slot& slot, int group);

  int GetCmdState() const { return m_state; }
  std::wstring GetCommandStateDescprition() const;
  static std::wstring GetCommandStateDescprition(int state);

  void ResetResult(int code);
  void MuteDelayedNotify() { m_delayedNotify = 0; }
  void EnableReport(int report) { m_report = report; }
  int IsReport() const { return m_report; }
  void SetNotify(bool notify) { m_notify = notify; }
  bool GetNotify() const { return m_notify; }
  uint64_t GetOwner() const { return m_owner; }

  // Registry of command classes by name.  A name already present keeps its first creator.
  static boost::shared_ptr<CCommand> create(const std::string& name);
  static void register_class(const std::string& name, Creator creator);
  static std::map<std::string, Creator>& class_set();

 protected:
  virtual void OnComplete();
  virtual void ExecuteInternal() = 0;
  virtual int DoStrategy() { return 0; }
  virtual void UndoStrategy() {}

  void PushBack(const boost::shared_ptr<CDiskExecutable>& atomic) { m_atomics.push_back(atomic); }
  void PushFront(const boost::shared_ptr<CDiskExecutable>& atomic) { m_atomics.push_front(atomic); }
  boost::shared_ptr<CDiskExecutable> GetNextAtomic();
  int HasWork() const { return m_atomics.empty() ? 0 : 1; }
  void OnProgress() { m_progressSignal(this); }

  CExecutableEvent m_progressSignal;
  int m_report = 1;
  int m_delayedNotify = 1;
  std::list<boost::shared_ptr<CDiskExecutable>> m_atomics;
  int m_commandCode = 0;
  int m_state = CMD_STATE_READY;
  boost::shared_ptr<CDiskExecutable> m_currentAtomic;
  uint64_t m_owner = 0;
  bool m_notify = false;

 private:
  void ClearCurrentAtomic(CDiskExecutable*) { m_currentAtomic.reset(); }
};

// Raises the command's progress signal once, when it still exists and still wants it.
class TAVLEN_SHARED_EXPORT CCommand::DelayedNotify : public CTask {
 public:
  explicit DelayedNotify(const boost::weak_ptr<CDiskExecutable>& cmd) : m_cmd(cmd) {}
  void Run() override;

 private:
  boost::weak_ptr<CDiskExecutable> m_cmd;
};

class TAVLEN_SHARED_EXPORT CCancelableCommand : public CCommand, public CCancelableAtomic {
 public:
  explicit CCancelableCommand(const std::wstring& name = std::wstring());
  void Cancel() override;

 protected:
  // 1 when the cancel is complete at once; 0 when the derived command reports it later
  // through OnCancelComplete.
  virtual int CancelInternal();
  void OnCancelComplete();
};

class TAVLEN_SHARED_EXPORT CPauseableCommand : public CCancelableCommand, public CPauseableAtomic {
 public:
  explicit CPauseableCommand(const std::wstring& name = std::wstring());
  ~CPauseableCommand() override;
  void Pause() override;
  void Resume() override;
  int64_t GetElapsedTime() override;
  int IsPaused() const { return m_state == CMD_STATE_PAUSED ? 1 : 0; }

 protected:
  // 1 when paused at once; 0 when the atomic's pause signal will follow.
  virtual int PauseInternal();
  // 1 when the current atomic was resumed; 0 when the work has to start over.
  virtual int ResumeInternal();
  void OnPauseComplete(CDiskExecutable* paused);

  boost::signals2::connection m_pauseConnection;
};

}  // namespace VurUrar
