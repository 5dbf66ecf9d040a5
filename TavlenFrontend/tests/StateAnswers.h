#pragma once
// A daemon end's answers to the sync state (22217) as a test scripts them, each request counted
// in Script() (RecordingDaemon.h):
//
//   StartDaemonEnd(new WithStateAnswers<RecordingFactory>);
//   DaemonStates().Answer(state);      // every answer from now on
//   DaemonStates().AnswerOnce(other);  // the next answer alone, before the one set by Answer
#include <deque>
#include <mutex>

#include "RecordingDaemon.h"

namespace linktest {

class StateAnswers {
 public:
  void Answer(const ipc::CSyncStateGetRsp& state) {
    std::lock_guard<std::mutex> g(m_lock);
    m_state = state;
    m_next.clear();
  }
  void AnswerOnce(const ipc::CSyncStateGetRsp& state) {
    std::lock_guard<std::mutex> g(m_lock);
    m_next.push_back(state);
  }
  // Called on the daemon's thread.
  ipc::CSyncStateGetRsp Next() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_next.empty()) return m_state;
    ipc::CSyncStateGetRsp state = m_next.front();
    m_next.pop_front();
    return state;
  }

 private:
  std::mutex m_lock;
  ipc::CSyncStateGetRsp m_state;
  std::deque<ipc::CSyncStateGetRsp> m_next;
};

inline StateAnswers& DaemonStates() {
  static StateAnswers answers;
  return answers;
}

struct StateAction : TavLenIPC::CServerActionBase {
  int DoServerAction(TavLenIPC::CIPCServerCommandPBBase* command) override {
    auto* c = static_cast<TavLenIPC::CIPCRspCommand<ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp,
                                                    StateAction>*>(command);
    Script().Take(22217);
    c->GetRsp() = DaemonStates().Next();
    c->GetRsp().retcode = 0;
    c->OnComplete(0);
    return 0;
  }
};

// A daemon end of the factory Base that also answers 22217 from DaemonStates().
template <class Base>
class WithStateAnswers : public Base {
 public:
  WithStateAnswers() {
    this->RegisterCmd(22217, boost::make_shared<TavLenIPC::CCmdCreator<TavLenIPC::CIPCRspCommand<
                                 ipc::CSyncStateGetReq, ipc::CSyncStateGetRsp, StateAction>>>());
  }
};

}  // namespace linktest
