/*
 * Runs a command as a chain of atomics and keeps its state through start, pause, cancel and end.
 * Execute calls DoStrategy and then ExecuteInternal, GetNextAtomic hands over the queued atomics
 * one at a time, and OnComplete turns m_commandCode into the final state. Cancelling and pausing
 * act on m_currentAtomic: if it is absent or finished the request completes at once, otherwise the
 * command waits in CMD_STATE_CANCELING or CMD_STATE_PAUSING. A shared table also creates commands
 * by registered name.
 */
#include "common/Command.h"

#include <boost/bind/bind.hpp>

#include "common/ConfigCenter.h"
#include "common/DiskLog.h"

namespace VurUrar {

namespace {

const wchar_t kFile[] = L"src\\Command";
const wchar_t kModule[] = L"OmbrixCommon";

// "<what>(<index>) <name>" at level 2.
void LogStep(const wchar_t* function, const wchar_t* format, CDiskExecutable* exe) {
  // The format must take the index as %llu and the name as %ls, in that order; the cast makes the
  // index match %llu.
  CDiskLog::LogThreadSafe(kFile, 0, function, 2, kModule, format,
                          static_cast<unsigned long long>(exe->GetIndex()), exe->GetName().c_str());
}

}  // namespace

// ---- CCommand ------------------------------------------------------------------------

CCommand::CCommand(const std::wstring& name, bool notify)
    : CDiskExecutable(name), m_notify(notify) {}

CCommand::~CCommand() = default;

std::wstring CCommand::GetCommandStateDescprition(int state) {
  switch (state) {
    case CMD_STATE_READY: return L"CMD_STATE_READY";
    case CMD_STATE_RUNNING: return L"CMD_STATE_RUNNING";
    case CMD_STATE_PAUSING: return L"CMD_STATE_PAUSING";
    case CMD_STATE_PAUSED: return L"CMD_STATE_PAUSED";
    case CMD_STATE_COMPLETE: return L"CMD_STATE_COMPLETE";
    case CMD_STATE_ERROR: return L"CMD_STATE_ERROR";
    case CMD_STATE_CANCELING: return L"CMD_STATE_CANCELING";
    case CMD_STATE_CANCELED: return L"CMD_STATE_CANCELED";
    case CMD_STATE_EXCEPTION: return L"CMD_STATE_EXCEPTION";
    default: return L"Unknwon Command State";
  }
}

std::wstring CCommand::GetCommandStateDescprition() const {
  return GetCommandStateDescprition(m_state);
}

void CCommand::ResetResult(int code) {
  CDiskExecutable::ResetResult(code);
  // Kept in step with the base result, because OnComplete decides the final state from
  // m_commandCode.
  m_commandCode = code;
}

void CCommand::OnUserAction(int, int) { ExecuteInternal(); }

boost::signals2::connection CCommand::SubscribeOnProgress(const Slot& slot, int group) {
  return m_progressSignal.connect(group, slot, boost::signals2::at_back);
}

void CCommand::Execute() {
  m_state = CMD_STATE_RUNNING;
  CDiskExecutable::Execute();
  int code = DoStrategy();
  // A strategy that fails ends the command here: ExecuteInternal is not called, but OnComplete
  // still calls UndoStrategy.
  if (code != 0) {
    m_commandCode = code;
    OnComplete();
    return;
  }
  CMessageLoop* loop = CMessageLoop::Current();
  CConfigCenter* centre = CConfigCenter::GetSingletonPtr();
  boost::weak_ptr<CDiskExecutable> self = weak_from_this();
  // Posted before the work starts, with a weak reference so that the pending task does not keep
  // the command alive. The reference is expired when no shared_ptr owns the command, and then no
  // task is posted.
  if (loop && centre && m_delayedNotify && !self.expired())
    loop->PostTask(new DelayedNotify(self), static_cast<int>(centre->m_dwCommandStartDelay));
  ExecuteInternal();
}

void CCommand::OnComplete() {
  // A cancelled or failed-by-exception command keeps its state; otherwise code 0 gives
  // CMD_STATE_COMPLETE and any other code CMD_STATE_ERROR.
  if (m_state != CMD_STATE_CANCELED && m_state != CMD_STATE_EXCEPTION)
    m_state = m_commandCode != 0 ? CMD_STATE_ERROR : CMD_STATE_COMPLETE;
  UndoStrategy();
  // The last atomic stays until the end is raised.  Bound to this trackable object:
  // disconnected when the command goes away.  A command that ran no atomic (every IPC command)
  // has nothing to let go, and saves the connection.
  if (m_currentAtomic)
    SubscribeOnEnd(boost::bind(&CCommand::ClearCurrentAtomic, this, boost::placeholders::_1), 0);
  CDiskExecutable::OnComplete(m_commandCode);
}

// Takes the front of the queue and makes it the current atomic, clearing the code left by the one
// before. With an empty queue it returns null and m_currentAtomic becomes null too.
boost::shared_ptr<CDiskExecutable> CCommand::GetNextAtomic() {
  boost::shared_ptr<CDiskExecutable> next;
  if (!m_atomics.empty()) {
    next = m_atomics.front();
    m_atomics.pop_front();
  }
  m_currentAtomic = next;
  m_commandCode = 0;
  return next;
}

void CCommand::DelayedNotify::Run() {
  // The lock keeps the command alive while its listeners run. m_delayedNotify is read again
  // because it may have changed during the delay.
  boost::shared_ptr<CDiskExecutable> exe = m_cmd.lock();
  if (!exe) return;
  CCommand* cmd = static_cast<CCommand*>(exe.get());
  if (cmd->m_delayedNotify) cmd->m_progressSignal(cmd);
}

std::map<std::string, CCommand::Creator>& CCommand::class_set() {
  // Created on first use and never destroyed, so it can be used during static initialisation and
  // until the process exits.
  static std::map<std::string, Creator>* set = new std::map<std::string, Creator>;
  return *set;
}

boost::shared_ptr<CCommand> CCommand::create(const std::string& name) {
  auto& set = class_set();
  auto it = set.find(name);
  // An unknown name and an empty creator both give a null pointer, which callers must check.
  if (it == set.end() || !it->second) return boost::shared_ptr<CCommand>();
  return boost::shared_ptr<CCommand>(it->second());
}

void CCommand::register_class(const std::string& name, Creator creator) {
  // emplace keeps an existing entry, so the first registration of a name wins and a later one is
  // ignored.
  class_set().emplace(name, std::move(creator));
}

// ---- CCancelableCommand --------------------------------------------------------------

CCancelableCommand::CCancelableCommand(const std::wstring& name) : CCommand(name, false) {}

void CCancelableCommand::Cancel() {
  if (m_state == CMD_STATE_CANCELING || IsCompleted()) return;
  LogStep(L"VurUrar::CCancelableCommand::Cancel", L"Cancel command(%llu) %ls", this);
  if (m_state == CMD_STATE_COMPLETE || m_state == CMD_STATE_ERROR ||
      m_state == CMD_STATE_CANCELED) {
    LogStep(L"VurUrar::CCancelableCommand::Cancel", L"Cancel complete(%llu) %ls", this);
    m_state = CMD_STATE_CANCELED;
    OnComplete();
    return;
  }
  // Emptying the queue first means no further atomic can be taken from it once the current one
  // stops.
  m_atomics.clear();
  m_state = CMD_STATE_CANCELING;
  if (CancelInternal()) OnCancelComplete();
}

// Returns 1 when nothing is in progress, so that Cancel finishes at once, and 0 while an atomic
// still has to end. An atomic that is not cancelable is left to run.
int CCancelableCommand::CancelInternal() {
  if (!m_currentAtomic || m_currentAtomic->IsCompleted()) return 1;
  if (auto* c = dynamic_cast<CCancelableAtomic*>(m_currentAtomic.get())) {
    LogStep(L"VurUrar::CCancelableCommand::CancelInternal", L"Cancel atomic(%llu) %ls",
            m_currentAtomic.get());
    c->Cancel();
  }
  return 0;
}

void CCancelableCommand::OnCancelComplete() {
  LogStep(L"VurUrar::CCancelableCommand::OnCancelComplete", L"Cancel complete(%llu) %ls", this);
  // Set before OnComplete, which would otherwise derive complete or error from m_commandCode.
  m_state = CMD_STATE_CANCELED;
  OnComplete();
}

// ---- CPauseableCommand ---------------------------------------------------------------

CPauseableCommand::CPauseableCommand(const std::wstring& name) : CCancelableCommand(name) {}

// The slot holds a raw pointer to this command, so it is disconnected before the members it uses
// are destroyed.
CPauseableCommand::~CPauseableCommand() { m_pauseConnection.disconnect(); }

void CPauseableCommand::Pause() {
  if (m_state == CMD_STATE_PAUSED) {
    // Pausing a paused command raises the pause signal again, so a repeated request is still
    // answered.
    OnPauseComplete(this);
    return;
  }
  if (m_state != CMD_STATE_READY && m_state != CMD_STATE_RUNNING) return;
  LogStep(L"VurUrar::CPauseableCommand::Pause", L"Pause command(%llu) %ls", this);
  m_state = CMD_STATE_PAUSING;
  if (PauseInternal()) OnPauseComplete(this);
}

int CPauseableCommand::PauseInternal() {
  if (!m_currentAtomic || m_currentAtomic->IsCompleted()) return 1;
  CDiskExecutable* atomic = m_currentAtomic.get();
  if (auto* p = dynamic_cast<CPauseableAtomic*>(atomic)) {
    LogStep(L"VurUrar::CPauseableCommand::PauseInternal", L"Pause atomic(%llu) %ls", atomic);
    // Dropping an earlier connection keeps one pause from being reported twice. The new one is
    // made before Pause() so that an atomic which pauses at once is not missed.
    if (m_pauseConnection.connected()) m_pauseConnection.disconnect();
    m_pauseConnection = p->SubscribeOnPause(
        boost::bind(&CPauseableCommand::OnPauseComplete, this, boost::placeholders::_1), 0);
    p->Pause();
    return 0;
  }
  if (auto* c = dynamic_cast<CCancelableAtomic*>(atomic)) {
    // Resume starts the cancelled work over.
    LogStep(L"VurUrar::CPauseableCommand::PauseInternal", L"Cancel atomic(%llu) %ls", atomic);
    c->Cancel();
    return 0;
  }
  // An atomic that can be neither paused nor cancelled runs on, with the command in
  // CMD_STATE_PAUSING.
  return 0;
}

// Called directly when there is nothing to wait for, or as the slot of the atomic's pause signal.
// State and elapsed time are settled before listeners are told.
void CPauseableCommand::OnPauseComplete(CDiskExecutable*) {
  LogStep(L"VurUrar::CPauseableCommand::OnPauseComplete", L"Pause complete(%llu) %ls", this);
  if (m_pauseConnection.connected()) m_pauseConnection.disconnect();
  m_state = CMD_STATE_PAUSED;
  AccumulateElapsed();
  m_pauseSignal(this);
}

void CPauseableCommand::Resume() {
  if (m_state != CMD_STATE_READY && m_state != CMD_STATE_PAUSED && m_state != CMD_STATE_ERROR)
    return;
  LogStep(L"VurUrar::CPauseableCommand::Resume", L"Resume command(%llu) %ls", this);
  // The command is running again before its work restarts, so that work which completes at
  // once leaves the command completed rather than running.
  m_startTime = Time::Now();
  m_state = CMD_STATE_RUNNING;
  // Clearing the results and the completed mark lets a command that ended in error run again.
  m_result = 0;
  m_commandCode = 0;
  m_completed = 0;
  if (ResumeInternal() == 0) ExecuteInternal();
}

// Returns 1 when a paused atomic carries on by itself. On 0, Resume calls ExecuteInternal, as
// after an atomic that was cancelled in place of being paused.
int CPauseableCommand::ResumeInternal() {
  if (!m_currentAtomic || m_currentAtomic->IsCompleted()) return 0;
  if (auto* p = dynamic_cast<CPauseableAtomic*>(m_currentAtomic.get())) {
    LogStep(L"VurUrar::CPauseableCommand::ResumeInternal", L"Resume atomic(%llu) %ls",
            m_currentAtomic.get());
    p->Resume();
    return 1;
  }
  return 0;
}

int64_t CPauseableCommand::GetElapsedTime() {
  // While running, the time so far is added first; when paused or completed the stored total is
  // used as it stands. A negative total reads as 0.
  if (!m_completed && m_state == CMD_STATE_RUNNING) AccumulateElapsed();
  return m_elapsed > 0 ? m_elapsed : 0;
}

}  // namespace VurUrar
