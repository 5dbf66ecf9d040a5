/*
 * Runs a message loop on a thread of its own. StartThread returns once RunLoop has published the
 * loop; stopping posts a quit task, waits until the loop is released and joins the thread. The
 * state is held jointly by the object and the running thread, so a task may destroy the object and
 * the thread can still finish.
 */
#include "base/Thread.h"

#include <system_error>

#include "platform/win/message_queue.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

struct CThreadBase::State {
  std::mutex guard;  // guards the fields below between the owner and the thread's own Run
  std::unique_ptr<std::thread> thread;
  HANDLE handle = nullptr;  // non-null while the thread runs
  uint32_t threadId = 0;
  CWaitableEvent started{0, 0};
  CWaitableEvent stopped{0, 0};
  std::shared_ptr<CMessageLoop> loop;
};

CThreadBase::CThreadBase(const std::string& name)
    : m_state(std::make_shared<State>()), m_name(name) {}

CThreadBase::~CThreadBase() {
  if (RequestStop()) m_state->stopped.Wait();
  JoinEnded();
}

CWaitableEvent& CThreadBase::StoppedEvent() { return m_state->stopped; }

int CThreadBase::StartThread() {
  // An ended thread is joined first, because replacing a std::thread that is still joinable
  // terminates the program.
  JoinEndedIfIdle();
  State& st = *m_state;
  {
    std::lock_guard<std::mutex> g(st.guard);
    if (st.handle != nullptr) return 1;
    // A run that ended with nobody waiting may have left this signalled, which would release the
    // next stop too early.
    st.stopped.Reset();
    try {
      st.thread.reset(new std::thread(&CThreadBase::ThreadProc, this));
    } catch (const std::system_error&) {
      st.thread.reset();
      return 0;
    }
    // The address of the std::thread serves as the handle. It is set under the guard that RunLoop
    // takes first, so even a very short run cannot clear it before it is set.
    st.handle = static_cast<HANDLE>(st.thread.get());
  }
  // Waits outside the guard, which RunLoop needs before it can signal.
  st.started.Wait();
  return 1;
}

// Called from the thread's own task, this just posts the quit; the join is left to the next
// StartThread or the destructor.
void CThreadBase::StopThread() {
  if (RequestStop()) {
    m_state->stopped.Wait();
    JoinEnded();
  }
}

// Null before the loop is published and after it has ended. A caller that keeps the pointer may
// become the one that destroys the loop, on its own thread.
std::shared_ptr<CMessageLoop> CThreadBase::GetMsgLoop() const {
  std::lock_guard<std::mutex> g(m_state->guard);
  return m_state->loop;
}

HANDLE CThreadBase::GetThreadHandle() const {
  std::lock_guard<std::mutex> g(m_state->guard);
  return m_state->handle;
}

uint32_t CThreadBase::GetThreadId() const {
  std::lock_guard<std::mutex> g(m_state->guard);
  return m_state->threadId;
}

uint32_t CThreadBase::ThreadProc(void* param) { return static_cast<CThreadBase*>(param)->Run(); }

uint32_t CThreadBase::RunLoop(std::shared_ptr<CMessageLoop>&& created) {
  // From the loop's run on, only the shared state is touched: a task may have destroyed this
  // object meanwhile.
  std::shared_ptr<State> st = m_state;
  // Moving empties the caller's pointer, so the resets below can drop the last reference before
  // stopped is signalled.
  std::shared_ptr<CMessageLoop> loop(std::move(created));
  {
    std::lock_guard<std::mutex> g(st->guard);
    st->loop = loop;
    st->threadId = GetCurrentThreadId();
  }
  if (!m_name.empty()) loop->SetThreadName(m_name);
  st->started.Signal();
  loop->Run();
  // Taken out under the guard but released outside it, so code run by the loop's destructor can
  // call GetMsgLoop without deadlock.
  std::shared_ptr<CMessageLoop> held;
  {
    std::lock_guard<std::mutex> g(st->guard);
    held.swap(st->loop);
  }
  held.reset();
  loop.reset();  // the loop is destroyed here, on its own thread, unless someone still holds it
  {
    std::lock_guard<std::mutex> g(st->guard);
    // Cleared before the signal, so that whoever wakes from the wait finds the thread idle and can
    // start it again.
    st->handle = nullptr;
  }
  st->stopped.Signal();
  return 0;
}

// True when the caller has to wait for stopped. False when no loop is published, or when the
// caller is the thread itself, which would wait forever.
bool CThreadBase::RequestStop() {
  std::shared_ptr<CMessageLoop> loop;
  uint32_t threadId;
  {
    std::lock_guard<std::mutex> g(m_state->guard);
    loop = m_state->loop;
    threadId = m_state->threadId;
  }
  if (!loop) return false;
  loop->PostTask(new CMessageLoop::QuitTask, 0);
  return threadId != GetCurrentThreadId();
}

// The swap gives the thread to one caller; a second finds null and returns. The join is done
// without the guard, which the ending thread still needs.
void CThreadBase::JoinEnded() {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard<std::mutex> g(m_state->guard);
    t.swap(m_state->thread);
  }
  if (!t || !t->joinable()) return;
  if (t->get_id() == std::this_thread::get_id()) {
    // Destroyed or stopped from one of its own tasks: the thread cannot wait for itself; it ends
    // right after the running task, holding the shared state.
    t->detach();
  } else {
    t->join();
  }
}

void CThreadBase::JoinEndedIfIdle() {
  bool ended;
  {
    std::lock_guard<std::mutex> g(m_state->guard);
    ended = m_state->handle == nullptr && m_state->thread != nullptr;
  }
  if (ended) JoinEnded();
}

// ---- the three kinds

CThreadDefault::CThreadDefault(const std::string& name) : CThreadBase(name) {}
CThreadDefault::~CThreadDefault() {
  if (RequestStop()) StoppedEvent().Wait();
  JoinEnded();
}
uint32_t CThreadDefault::Run() {
  return RunLoop(std::make_shared<CMessageLoop>(CMessageLoop::TYPE_DEFAULT));
}

CThreadIO::CThreadIO(const std::string& name) : CThreadBase(name) {}
CThreadIO::~CThreadIO() {
  if (RequestStop()) StoppedEvent().Wait();
  JoinEnded();
}
uint32_t CThreadIO::Run() { return RunLoop(std::make_shared<CMessageLoopIO>()); }
std::shared_ptr<CMessageLoopIO> CThreadIO::GetMsgLoop() const {
  // The unchecked cast holds because this class's Run creates a CMessageLoopIO; null stays null.
  return std::static_pointer_cast<CMessageLoopIO>(CThreadBase::GetMsgLoop());
}

CThreadUI::CThreadUI(const std::string& name) : CThreadBase(name) {}
CThreadUI::~CThreadUI() {
  if (RequestStop()) StoppedEvent().Wait();
  JoinEnded();
}
uint32_t CThreadUI::Run() { return RunLoop(std::make_shared<CMessageLoopUI>()); }
std::shared_ptr<CMessageLoopUI> CThreadUI::GetMsgLoop() const {
  return std::static_pointer_cast<CMessageLoopUI>(CThreadBase::GetMsgLoop());
}

void CThreadUI::StopThread() {
  if (!RequestStop()) return;
  HANDLE stopped = StoppedEvent().GetHandle();
  for (;;) {
    // With one handle, WAIT_OBJECT_0 + 1 means a message arrived. Dispatching it keeps this
    // thread's windows answering while the other thread ends; any other result ends the wait.
    DWORD r = MsgWaitForMultipleObjects(1, &stopped, FALSE, INFINITE, 0x1CFF);
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  JoinEnded();
}

}  // namespace VurUrar
