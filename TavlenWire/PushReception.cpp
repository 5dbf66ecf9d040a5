// Reception of push messages: the SDK hands over a Serx attribute map whose "push_body" holds
// the base64 of a SyncBoxPushBody; its "push_type", "message_type" and "content" items become
// the push signal's arguments.  Any fault drops the push with one log line.
#include <stdexcept>

#include "TavlenWire/LyrnMgr.h"
#include "TavlenWire/Serx.h"
#include "TavlenWire/WireLog.h"
#include "protocol/WireCheck.h"
#include "push_client.pb.h"

namespace OmbrixNet {

namespace {

// StrToIntA: an optional sign and the leading decimal digits; 0 without digits.
int32_t LeadingInt(const std::string& text) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace

void CLyrnMgr::DecodePush(const std::string& data, int32_t& pushType, int32_t& messageType,
                          std::string& content) {
  rpx::SerxReader reader(data.data(), data.size());
  rpx::UniAttribute attributes;
  attributes.readFrom(reader);
  std::string bytes = rpx::Base64Decode(attributes.get("push_body"));
  tavlen::SyncBoxPushBody body;
  // A body cut short or padded with stray bytes is a fault like any other: it is reported, not
  // passed on quietly.  Its lengths are checked before the parser sees it, so a crafted length
  // cannot make the parser reserve more than the push holds.
  if (!protowire::ParseBounded(bytes.data(), bytes.size(), &body))
    throw std::runtime_error("push_body is not a push body");
  pushType = 0;
  messageType = 0;
  content.clear();
  for (const tavlen::PushKeyVal& item : body.push_key_val_list()) {
    if (item.key() == "push_type") {
      pushType = LeadingInt(item.val());
    } else if (item.key() == "message_type") {
      messageType = LeadingInt(item.val());
    } else if (item.key() == "content") {
      content = item.val();
    }
  }
}

void CLyrnMgr::didReceviedData(const orbi::strutf8& command, const orbi::strutf8& data) {
  WIRELOG(1, "CallbackPush-didReceviedData, lyrn", "接收push成功：cmd = %s, data length = %lu",
          command.c_str(), static_cast<unsigned long>(data.size()));
  try {
    int32_t pushType = 0;
    int32_t messageType = 0;
    std::string content;
    DecodePush(data, pushType, messageType, content);
    if (CLyrnMgr* self = GetSingletonPtr()) self->m_onPush(pushType, messageType, content);
  } catch (...) {
    WIRELOG(1, "lyrn", "CallbackPush-didReceviedData failed ,cmd(%s)", command.c_str());
  }
}

}  // namespace OmbrixNet
