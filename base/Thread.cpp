#include "base/Thread.h"

#include <system_error>

#include "platform/win/message_queue.h"
#include "platform/win/thread_name.h"

namespace VurUrar {

CThreadBase::CThreadBase(const std::string& name) : m_started(0, 0), m_stopped(0, 0), m_name(name) {}

CThreadBase::~CThreadBase() {
  if (RequestStop()) m_stopped.Wait();
  JoinEnded();
}

int CThreadBase::StartThread() {
  JoinEndedIfIdle();
  {
    std::lock_guard<std::mutex> g(m_guard);
    if (m_handle != nullptr) return 1;
    m_stopped.Reset();
    try {
      m_thread.reset(new std::thread(&CThreadBase::ThreadProc, this));
    } catch (const std::system_error&) {
      m_thread.reset();
      return 0;
    }
    m_handle = static_cast<HANDLE>(m_thread.get());
  }
  m_started.Wait();
  return 1;
}

void CThreadBase::StopThread() {
  if (RequestStop()) {
    m_stopped.Wait();
    JoinEnded();
  }
}

std::shared_ptr<CMessageLoop> CThreadBase::GetMsgLoop() const {
  std::lock_guard<std::mutex> g(m_guard);
  return m_loop;
}

HANDLE CThreadBase::GetThreadHandle() const {
  std::lock_guard<std::mutex> g(m_guard);
  return m_handle;
}

uint32_t CThreadBase::GetThreadId() const {
  std::lock_guard<std::mutex> g(m_guard);
  return m_threadId;
}

uint32_t CThreadBase::ThreadProc(void* param) { return static_cast<CThreadBase*>(param)->Run(); }

uint32_t CThreadBase::RunLoop(std::shared_ptr<CMessageLoop>&& created) {
  std::shared_ptr<CMessageLoop> loop(std::move(created));
  {
    std::lock_guard<std::mutex> g(m_guard);
    m_loop = loop;
    m_threadId = GetCurrentThreadId();
  }
  if (!m_name.empty()) loop->SetThreadName(m_name);
  m_started.Signal();
  loop->Run();
  std::shared_ptr<CMessageLoop> held;
  {
    std::lock_guard<std::mutex> g(m_guard);
    held.swap(m_loop);
  }
  held.reset();
  loop.reset();  // the loop is destroyed here, on its own thread, unless someone still holds it
  {
    std::lock_guard<std::mutex> g(m_guard);
    m_handle = nullptr;
  }
  m_stopped.Signal();
  return 0;
}

bool CThreadBase::RequestStop() {
  std::shared_ptr<CMessageLoop> loop;
  uint32_t threadId;
  {
    std::lock_guard<std::mutex> g(m_guard);
    loop = m_loop;
    threadId = m_threadId;
  }
  if (!loop) return false;
  loop->PostTask(new CMessageLoop::QuitTask, 0);
  return threadId != GetCurrentThreadId();
}

void CThreadBase::JoinEnded() {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard<std::mutex> g(m_guard);
    t.swap(m_thread);
  }
  if (!t || !t->joinable()) return;
  if (t->get_id() == std::this_thread::get_id()) {
    // Destroyed or stopped from one of its own tasks: the thread cannot wait for itself; it ends
    // right after the running task.
    t->detach();
  } else {
    t->join();
  }
}

void CThreadBase::JoinEndedIfIdle() {
  bool ended;
  {
    std::lock_guard<std::mutex> g(m_guard);
    ended = m_handle == nullptr && m_thread != nullptr;
  }
  if (ended) JoinEnded();
}

// ---- the three kinds

CThreadDefault::CThreadDefault(const std::string& name) : CThreadBase(name) {}
CThreadDefault::~CThreadDefault() {
  if (RequestStop()) StoppedEvent().Wait();
  JoinEnded();
}
uint32_t CThreadDefault::Run() { return RunLoop(std::make_shared<CMessageLoop>(CMessageLoop::TYPE_DEFAULT)); }

CThreadIO::CThreadIO(const std::string& name) : CThreadBase(name) {}
CThreadIO::~CThreadIO() {
  if (RequestStop()) StoppedEvent().Wait();
  JoinEnded();
}
uint32_t CThreadIO::Run() { return RunLoop(std::make_shared<CMessageLoopIO>()); }
std::shared_ptr<CMessageLoopIO> CThreadIO::GetMsgLoop() const {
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
