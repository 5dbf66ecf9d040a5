#pragma once
// The log-report channel: one upload-log record travels to the log-report server as one packet
// over a plain TCP connection of its own.
//
//   packet  = YomoLogHeader (21 bytes, request code 311) | body | 0x03
//   body    = ticket length (u16) | ticket (56) | cipher text of the report (TEA, body key)
//   report  = 0 (u32) | machine id (16) | account (u64) | 0 (u32) | 311 (u16) | 0 (u32) |
//             local IPv4 (4) | "106" (u16 length + text) | 0 (u32) | 1 (u16) | 0 (u32) |
//             "" | "" | text1 | text2 | item0 item4 item5 item6 item2 item7 item8 item9 (u32)
//   reply   = YomoLogHeader | cipher text of: code (u8: 2 redirect + IPv4 and port least
//             significant byte first, 1 refused, else accepted) | 0x03
//
// All numbers are big-endian.  Unanswered reports are re-sent after the reply timeout up to
// the resend limit, then dropped; a redirect moves the report to the named server and sends
// it there once that connection is up.  Nothing is reported back to the caller.
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TavlenWire/transport/BinPacket.h"
#include "TavlenWire/transport/ConnectionMgr.h"
#include "TavlenWire/transport/CryptArchive.h"
#include "TavlenWire/transport/TransportTypes.h"

namespace OmbrixNet {

constexpr uint16_t kUploadLogRequestCode = 311;
constexpr unsigned char kLogPacketEnd = 0x03;

struct UploadLogInfo {
  uint32_t item0 = 0, item1 = 0, item2 = 0, item3 = 0, item4 = 0;
  uint32_t item5 = 0, item6 = 0, item7 = 0, item8 = 0, item9 = 0;
  std::string text1;
  std::string text2;
};

// Raw fixed-width reads and writes on an archive (not owned); failures throw
// std::runtime_error "archive read fail" / "archive write fail".
class CStream {
 public:
  explicit CStream(CArchiveBase* archive) : archive_(archive) {}
  virtual ~CStream() = default;
  void ReadU8(uint8_t* out);
  void ReadU16(uint16_t* out);
  void ReadU32(uint32_t* out);
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteU64(uint64_t value);
  void WriteBytes(const std::vector<unsigned char>& bytes);

 private:
  void ReadExactly(void* out, size_t n);
  void WriteExactly(const void* data, size_t n);
  CArchiveBase* archive_;
};

// The same writes in network byte order, and strings with a 16-bit length.
class CNBOStreamProxy {
 public:
  CNBOStreamProxy(CStream* stream, bool owns) : stream_(stream), owns_(owns) {}
  virtual ~CNBOStreamProxy();
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteU64(uint64_t value);
  void WriteBytes(const std::vector<unsigned char>& bytes) { stream_->WriteBytes(bytes); }
  // Length modulo 65536, then the bytes; no terminator.
  void WriteString(const std::string& text);

 private:
  CStream* stream_;
  bool owns_;
};

class CUploadLogConn : public std::enable_shared_from_this<CUploadLogConn> {
 public:
  CUploadLogConn(CConnectionMgr* owner, const LogReportSettings& settings);
  ~CUploadLogConn();

  // Builds the report and starts sending it; false only when no connection could be opened.
  bool ReportUploadLog(uint64_t account, const UploadLogInfo& info);

  // Owner operations (the manager's dispatch thread, pool lock held).
  void OnConnected();
  void OnClosed();
  void OnReceived(OmbrixBinPacket& packet);
  bool OwnsConnection(int id) const { return id != 0 && id == connId_; }
  bool IsFinished();

  // Tests: the framed packet waiting to be (re-)sent.
  std::vector<unsigned char> PendingPacket();

 private:
  bool Prepare();
  void WriteReportHead(uint64_t account);
  void Submit();
  void BuildPacket();
  void SendPending();
  void HandleReply(OmbrixBinPacket& packet);
  void Redirect(const NetAddress& next);
  void OnReplyTimer();
  void ArmTimer();
  void Abandon();
  void ResetState();

  CConnectionMgr* owner_;
  std::vector<unsigned char> sendBuffer_;
  unsigned char machineId_[16];
  uint32_t replyTimeoutMs_;
  uint32_t resendLimit_;
  int connId_ = 0;
  NetAddress server_;
  uint32_t resendCount_ = 0;
  bool connected_ = false;
  bool closing_ = false;

  YomoLogHeader header_;
  std::vector<unsigned char> ticket_;
  std::vector<unsigned char> key_;
  std::unique_ptr<CCryptMemory> archive_;
  std::unique_ptr<CStream> stream_;
  std::unique_ptr<CNBOStreamProxy> writer_;
  uint32_t localAddress_ = 0;
  boost::asio::steady_timer timer_;
  std::recursive_mutex lock_;
};

}  // namespace OmbrixNet
