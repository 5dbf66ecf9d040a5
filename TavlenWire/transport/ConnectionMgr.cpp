// The connection manager; see ConnectionMgr.h.
#include "TavlenWire/transport/ConnectionMgr.h"

#include <cstring>

#include "TavlenWire/transport/HttpConnection.h"
#include "TavlenWire/transport/LogReport.h"
#include "TavlenWire/transport/SocketOs.h"
#include "platform/win/ini_file.h"

namespace OmbrixNet {

namespace {

// How long the dispatch thread waits for an event before it looks at its running flag again
// (the stop interrupts the wait; this only bounds a missed interrupt).
constexpr int kDispatchWaitMs = 60000;

// The ticket and key arrays end in a zero byte that is not part of the value, so the size checks
// subtract one and the copies below take exactly 56 and 16 bytes.
const char kDefaultTicket[] = "TavlenDesk/log-report/ticket/0001/Zenvoro.TavlenWire.v01";
const char kDefaultKey[] = "TavlenLogBodyKey";
static_assert(sizeof kDefaultTicket - 1 == 56, "the log ticket is 56 bytes");
static_assert(sizeof kDefaultKey - 1 == 16, "the log body key is 16 bytes");

// Every kind numbered from the first constant to the last counts as a proxy kind, so a direct kind
// must not be given a number inside that range.
bool IsProxyKind(int kind) { return kind >= kConnHttpProxyHttp && kind <= kConnSocks5Udp; }

// Each proxy range maps to the direct kind with the same payload: kConnSocks5Tcp becomes
// kConnTcpClient, for example. A kind outside the ranges comes back unchanged.
int DirectKind(int kind) {
  if (kind >= kConnHttpProxyHttp && kind <= kConnSocks5Http) return kConnHttpClient;
  if (kind >= kConnHttpProxyTcp && kind <= kConnSocks5Tcp) return kConnTcpClient;
  if (kind == kConnSocks5Udp) return kConnUdp;
  return kind;
}

// Two digits make one byte, high half first: "3f" gives 3, then 3 * 16 + 15 = 63. Empty text
// succeeds with no bytes, so callers check the size as well. After a false return the output may
// hold the bytes before the bad digit and must not be used.
bool HexToBytes(const std::string& text, std::vector<unsigned char>* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      value <<= 4;
      if (c >= '0' && c <= '9')
        value |= unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        value |= unsigned(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        value |= unsigned(c - 'A' + 10);
      else
        return false;
    }
    out->push_back(static_cast<unsigned char>(value));
  }
  return true;
}

// Characters outside ASCII turn into '?', which is no hexadecimal digit, so a ticket or key
// containing one is refused as a whole by HexToBytes.
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

// --- settings ---

LogReportSettings::LogReportSettings() : ticket(DefaultTicket()), key(DefaultKey()) {}

std::vector<unsigned char> LogReportSettings::DefaultTicket() {
  return std::vector<unsigned char>(kDefaultTicket, kDefaultTicket + 56);
}

std::vector<unsigned char> LogReportSettings::DefaultKey() {
  return std::vector<unsigned char>(kDefaultKey, kDefaultKey + 16);
}

LogReportSettings LoadLogReportSettings(const std::string& iniPath) {
  LogReportSettings settings;
  winplat::IniFile ini;
  // Without a readable file the defaults are returned; their host is empty, which keeps the
  // channel off.
  if (!ini.Load(iniPath)) return settings;
  const std::wstring section = L"LogReport";
  settings.host = Narrow(ini.GetString(section, L"Host", L""));
  const int port = ini.GetInt(section, L"Port", settings.port);
  // The range is tested on the int before narrowing: 70000 would otherwise wrap to 4464. A value
  // out of range leaves the default port.
  if (port > 0 && port <= 0xFFFF) settings.port = static_cast<uint16_t>(port);
  settings.keyNumber = static_cast<uint32_t>(ini.GetInt(section, L"KeyNumber", 0));
  std::vector<unsigned char> bytes;
  if (HexToBytes(Narrow(ini.GetString(section, L"Ticket", L"")), &bytes) && bytes.size() == 56)
    settings.ticket = bytes;
  if (HexToBytes(Narrow(ini.GetString(section, L"Key", L"")), &bytes) && bytes.size() == 16)
    settings.key = bytes;
  return settings;
}

// --- DeferReports ---

namespace {
// Each thread has its own pointer, so a timer thread reports at once even while the dispatch
// thread is collecting.
thread_local std::vector<DeferredReport>* t_deferred = nullptr;
}

// The earlier collection is remembered and put back by the destructor, so nested scopes work as
// long as they end in reverse order on the thread that made them.
DeferReports::DeferReports(std::vector<DeferredReport>* into) : previous_(t_deferred) {
  t_deferred = into;
}
DeferReports::~DeferReports() { t_deferred = previous_; }
std::vector<DeferredReport>* DeferReports::Current() { return t_deferred; }

// --- CConnectionMgr ---

CConnectionMgr::CConnectionMgr(int capacity, boost::asio::io_context& io)
    : io_(io), ring_(capacity), engine_(std::make_unique<CCommunication>(&ring_)) {
  // The thread starts in the constructor body because the loop uses the running flag, the ring and
  // the pools at once, and these must be constructed by then.
  dispatch_ = std::thread([this] { DispatchLoop(); });
}

// The order matters. The flag falls before the interrupt, so the woken loop sees it. The pools are
// emptied while the engine still exists, because a dying CHttpConnection closes its id through it.
// The join happens without the pool lock, which the dispatch thread may be waiting for.
// Connections keep a plain pointer to the manager, so a caller must let go of its shared pointers
// before this runs.
CConnectionMgr::~CConnectionMgr() {
  running_ = false;
  ring_.Interrupt();
  {
    std::lock_guard<std::recursive_mutex> hold(poolLock_);
    requestPool_.clear();
    logPool_.clear();
  }
  if (dispatch_.joinable()) dispatch_.join();
  engine_.reset();
}

int CConnectionMgr::Create(int kind, const NetAddress& target, const NetAddress& proxy,
                           const std::string& user, const std::string& password) {
  if (IsProxyKind(kind) && (proxy.ip == 0 || proxy.ip == 0xFFFFFFFFu)) kind = DirectKind(kind);
  // The API lock lets one call at a time into the engine through Create, Close, IsAlive and Send.
  // It comes after the pool and connection locks, so no connection method may be called while it
  // is held.
  std::lock_guard<std::mutex> hold(apiLock_);
  return engine_->Create(kind, target, proxy, user, password);
}

void CConnectionMgr::Close(int id) {
  std::lock_guard<std::mutex> hold(apiLock_);
  engine_->Close(id);
}

bool CConnectionMgr::IsAlive(int id) {
  std::lock_guard<std::mutex> hold(apiLock_);
  return engine_->IsAlive(id);
}

bool CConnectionMgr::Send(int id, const unsigned char* data, size_t length,
                          const NetAddress& address) {
  std::lock_guard<std::mutex> hold(apiLock_);
  return engine_->Send(id, data, length, address);
}

// Walks the whole pool, keeping the first free match and dropping further free ones. The result is
// not reserved: it counts as busy only once SendRequest has taken a request, so a caller that
// needs it to itself holds the pool lock across both calls.
std::shared_ptr<CHttpConnection> CConnectionMgr::GetConnection(const std::string& host,
                                                               uint16_t port) {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  std::shared_ptr<CHttpConnection> found;
  for (auto it = requestPool_.begin(); it != requestPool_.end();) {
    CHttpConnection& c = **it;
    const bool match = c.GetHost() == host && c.GetPort() == port && !c.IsBusy();
    if (match && !found) {
      found = *it;
      ++it;
    } else if (match) {
      it = requestPool_.erase(it);  // one free connection per host and port is enough
    } else {
      ++it;
    }
  }
  if (found) return found;
  // The limit counts connections to all hosts, busy or free. With 50 pooled and no free match the
  // caller gets null; free connections to other hosts are not evicted.
  if (requestPool_.size() >= static_cast<size_t>(kMaxPooledConnections)) return nullptr;
  // The constructor calls LookUpAddress, which takes the pool lock again; this is one reason the
  // lock is recursive. A first lookup of a host name runs here with the lock held.
  auto connection = std::make_shared<CHttpConnection>(this, host, port);
  requestPool_.push_back(connection);
  return connection;
}

// Log connections are not reused. Finished ones leave the pool here, on the next call that finds
// the channel configured, so they stay counted in LogPoolSize until then.
std::shared_ptr<CUploadLogConn> CConnectionMgr::GetLogConnection() {
  const LogReportSettings settings = GetLogReportSettings();
  if (settings.host.empty()) return nullptr;
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  for (auto it = logPool_.begin(); it != logPool_.end();) {
    if ((*it)->IsFinished())
      it = logPool_.erase(it);
    else
      ++it;
  }
  auto connection = std::make_shared<CUploadLogConn>(this, settings);
  logPool_.push_back(connection);
  return connection;
}

void CConnectionMgr::SetRequestSettings(const RequestSettings& settings) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  requestSettings_ = settings;
}

// Returns a copy, so the report callback can be called without the settings lock and may itself
// change the settings.
RequestSettings CConnectionMgr::GetRequestSettings() {
  std::lock_guard<std::mutex> hold(settingsLock_);
  return requestSettings_;
}

void CConnectionMgr::SetLogReportSettings(const LogReportSettings& settings) {
  std::lock_guard<std::mutex> hold(settingsLock_);
  logSettings_ = settings;
}

LogReportSettings CConnectionMgr::GetLogReportSettings() {
  std::lock_guard<std::mutex> hold(settingsLock_);
  return logSettings_;
}

NetAddress CConnectionMgr::LookUpAddress(const std::string& host, uint16_t port) {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  // A new name is inserted with address 0, which also marks a failed lookup, so the next call
  // tries again. Any other result is kept, including the 0xFFFFFFFF of a name without a dot.
  uint32_t& ip = addressCache_[host];
  if (ip == 0) ip = ResolveTransportHost(host, ip);
  NetAddress address;
  address.ip = ip;
  // The port is the caller's own: one cached name may serve several ports.
  address.port = sockos::HostToNet16(port);
  address.SetHost(host);
  return address;
}

NetAddress CConnectionMgr::LogServerAddress(const LogReportSettings& settings) {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  // Once an address is found, the host and port of that call stay for the manager's lifetime, and
  // settings passed later have no effect here.
  if (logServer_.ip == 0) {
    logServer_.ip = ResolveTransportHost(settings.host, 0);
    logServer_.port = sockos::HostToNet16(settings.port);
    logServer_.SetHost(settings.host);
  }
  return logServer_;
}

void CConnectionMgr::MachineId(const LogReportSettings& settings, unsigned char* id16) {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  if (machineId_.empty()) {
    // The zeros are stored before the callback is asked, so a failure is remembered too and the
    // callback is not asked again. It fills a separate array, so what a failing callback wrote is
    // not kept.
    machineId_.assign(16, 0);
    unsigned char id[16] = {0};
    if (settings.machineId && settings.machineId(id)) machineId_.assign(id, id + 16);
  }
  std::memcpy(id16, machineId_.data(), 16);
}

size_t CConnectionMgr::RequestPoolSize() {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  return requestPool_.size();
}

size_t CConnectionMgr::LogPoolSize() {
  std::lock_guard<std::recursive_mutex> hold(poolLock_);
  return logPool_.size();
}

void CConnectionMgr::DispatchLoop() {
  while (running_) {
    MsgObjImp* record = ring_.Take(kDispatchWaitMs);
    // The flag is tested again because the manager may have begun to shut down during the wait.
    // Events are handled one at a time on this thread, so a slow owner delays all others.
    if (record && running_) DispatchEvent(*record);
  }
}

void CConnectionMgr::DispatchEvent(MsgObjImp& record) {
  if (record.type == kEventAccepted) return;
  // The list is declared outside the block because it must outlive both the collecting scope and
  // the pool lock.
  std::vector<DeferredReport> reports;
  {
    // Declared before the lock, so it is destroyed after it: whatever an owner reports under the
    // lock is collected.
    DeferReports defer(&reports);
    std::lock_guard<std::recursive_mutex> hold(poolLock_);
    DispatchToOwner(record);
  }
  if (reports.empty()) return;
  // Deferred outcomes go to the callback set at this moment, while a connection reporting directly
  // uses the copy it took when it was made.
  const RequestSettings settings = GetRequestSettings();
  for (const DeferredReport& r : reports)
    if (settings.report) settings.report(r.request, r.reason);
}

// Finds the owner by connection id, request pool first. An event whose id nobody owns is ignored,
// such as a late one for an id its connection has already given up.
void CConnectionMgr::DispatchToOwner(MsgObjImp& record) {
  for (auto& c : requestPool_) {
    // A close must reach an idle connection too, or it would keep a dead id for its next request.
    // For other events the idle test also lets go of invalidated requests on the connections it
    // passes.
    if (record.type != kEventClosed && c->IsIdle()) continue;
    if (!c->OwnsConnection(record.conn_id)) continue;
    // The owner may be dropped from the pool by what it does; keep it alive meanwhile.
    std::shared_ptr<CHttpConnection> owner = c;
    if (record.type == kEventConnected)
      owner->OnConnected();
    else if (record.type == kEventClosed)
      owner->OnClosed();
    else
      owner->OnReceived(record.http, record.packet);
    // Leaving at once also keeps the loop from stepping on from a list entry that the owner's work
    // may have removed.
    return;
  }
  for (auto& c : logPool_) {
    if (!c->OwnsConnection(record.conn_id)) continue;
    std::shared_ptr<CUploadLogConn> owner = c;
    if (record.type == kEventConnected)
      owner->OnConnected();
    else if (record.type == kEventClosed)
      owner->OnClosed();
    else
      owner->OnReceived(record.packet);
    return;
  }
}

}  // namespace OmbrixNet
