/*
 * Takes a server request from the calling thread to one message loop, sends it over the network
 * manager there, and brings the answer back to the same loop for the completion. A request travels
 * through sendRequest, LyrnSendTask and doSendRequest; its answer through onProtocolComplete,
 * LyrnCallBackTask and onResponse. Both halves meet in the pending map, which has no lock because
 * just these loop steps and the destructor touch it. Tasks and subscriptions hold weak references,
 * so the context must be owned by a shared_ptr, and work that outlives it does nothing.
 */
#include "service/TavlenContext.h"

#include <cstdlib>
#include <vector>

#include "TavlenWire/OmbrixNetMgr.h"
#include "TavlenWire/Protocol.h"
#include "base/DiskUtilString.h"
#include "common/DiskLog.h"
#include "kalderCore/public/common/TextConv.h"

namespace VurUrar {

// Carries one SDK request from the calling thread to the context's loop.
class TavlenContext::LyrnSendTask : public CTask {
 public:
  LyrnSendTask(std::weak_ptr<TavlenContext> context, std::string name, std::string body,
               Completion done)
      : context_(std::move(context)),
        name_(std::move(name)),
        body_(std::move(body)),
        done_(std::move(done)) {}
  void Run() override {
    // The locked reference keeps the context alive until the call returns; if the context is
    // already gone, the request ends here unsent.
    if (std::shared_ptr<TavlenContext> self = context_.lock())
      self->doSendRequest(name_, body_, done_);
  }

 private:
  std::weak_ptr<TavlenContext> context_;
  std::string name_;
  std::string body_;
  Completion done_;
};

// Carries one answered request back to the context's loop.
class TavlenContext::LyrnCallBackTask : public CTask {
 public:
  LyrnCallBackTask(std::weak_ptr<TavlenContext> context,
                   std::shared_ptr<OmbrixNet::CProtocol> protocol, int status, std::string body)
      : context_(std::move(context)),
        protocol_(std::move(protocol)),
        status_(status),
        body_(std::move(body)) {}
  void Run() override {
    if (std::shared_ptr<TavlenContext> self = context_.lock())
      self->onResponse(protocol_, status_, body_);
  }

 private:
  std::weak_ptr<TavlenContext> context_;
  // Held strongly so that the protocol's address, which is the key of the pending map, cannot pass
  // to a new protocol before onResponse looks it up.
  std::shared_ptr<OmbrixNet::CProtocol> protocol_;
  int status_;
  std::string body_;
};

TavlenContext::TavlenContext(const std::shared_ptr<CMessageLoop>& loop)
    : CThreadDefault(std::string()), m_loop(loop) {
  // Without a loop from the caller, WorkLoop falls back to the loop of this thread.
  if (!m_loop) StartThread();
}

TavlenContext::~TavlenContext() {
  m_loop.reset();
  m_pendingRequests.clear();  // dropped, never called
  StopThread();
}

void TavlenContext::setWorkPath(const std::string& path) {
  std::lock_guard<std::mutex> g(m_workPathLock);
  if (&path != &m_workPath) m_workPath = path;
}

std::string TavlenContext::workPath() {
  std::lock_guard<std::mutex> g(m_workPathLock);
  return m_workPath;
}

void TavlenContext::numberPair(int64_t* first, int64_t* second) {
  if (first) *first = 0;
  if (second) *second = 0;
}

uint64_t TavlenContext::uin() {
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  return net ? net->GetUserUin() : 0;
}

void TavlenContext::traceLog(const std::string& text, int32_t) {
  const std::wstring wide = kalder::fromAnsi(text);
  CDiskLog::LogThreadSafeNonVA(L"" __FILE__, __LINE__, L"TavlenContext::traceLog", 1, L"",
                               wide.c_str());
}

std::shared_ptr<CMessageLoop> TavlenContext::WorkLoop() const {
  return m_loop ? m_loop : GetMsgLoop();
}

void TavlenContext::Post(CTask* task) {
  std::shared_ptr<CMessageLoop> loop = WorkLoop();
  if (loop) {
    loop->PostTask(task, 0);
  } else {
    // Post owns the task from the call on: with no loop to take it, it is deleted here and its
    // completion is never called.
    delete task;
  }
}

void TavlenContext::sendRequest(const std::string& name, const char* body, int length,
                                Completion done) {
  // The body is copied because the caller's buffer need not outlive this call; a null pointer or a
  // length of zero or less gives an empty body.
  std::string bytes =
      body && length > 0 ? std::string(body, static_cast<size_t>(length)) : std::string();
  Post(new LyrnSendTask(weak_from_this(), name, std::move(bytes), std::move(done)));
}

int TavlenContext::CommandIdOfName(const std::string& name) {
  std::vector<std::string> parts;
  DiskUtil::Split(name, ".", parts);
  if (parts.size() != 3) return 0;
  // "a.b.123" gives 123, "a.b.12x" gives 12, and a third part without leading digits gives 0.
  return static_cast<int>(std::strtol(parts[2].c_str(), nullptr, 10));
}

void TavlenContext::doSendRequest(const std::string& name, const std::string& body,
                                  const Completion& done) {
  OmbrixNet::COmbrixNetMgr* net = OmbrixNet::COmbrixNetMgr::GetSingletonPtr();
  if (!net) return;
  std::shared_ptr<OmbrixNet::CProtocol> protocol = net->CreateProtocol(CommandIdOfName(name), 1);
  if (!protocol) return;
  protocol->SetReqMsgbody(body);
  std::weak_ptr<TavlenContext> weak = weak_from_this();
  protocol->SubscribeOnComplete(
      [weak](std::shared_ptr<OmbrixNet::CProtocol> answered) {
        if (std::shared_ptr<TavlenContext> self = weak.lock()) self->onProtocolComplete(answered);
      },
      0);
  // Answers come back as tasks on this same loop, so onResponse cannot look for the entry before
  // it is stored.
  m_pendingRequests[reinterpret_cast<uintptr_t>(protocol.get())] = done;
  net->Send(protocol, name);
}

void TavlenContext::onProtocolComplete(const std::shared_ptr<OmbrixNet::CProtocol>& protocol) {
  if (!protocol) return;
  Post(new LyrnCallBackTask(weak_from_this(), protocol, protocol->GetRespStatus(),
                            protocol->GetRespMsgbody()));
}

void TavlenContext::onResponse(const std::shared_ptr<OmbrixNet::CProtocol>& protocol, int status,
                               const std::string& body) {
  auto it = m_pendingRequests.find(reinterpret_cast<uintptr_t>(protocol.get()));
  if (it == m_pendingRequests.end()) return;
  // The completion leaves the map before it is called, so it may send further requests, and a
  // repeated answer finds no entry and is ignored.
  Completion done = std::move(it->second);
  m_pendingRequests.erase(it);
  if (done) done(status, body.data(), static_cast<int>(body.size()));
}

}  // namespace VurUrar
