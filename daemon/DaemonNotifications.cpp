/*
 * Copies the daemon's two notifications between plain structs and protobuf message bodies. Request
 * fields go into an extension of the request body, one extension per notification, and the
 * matching unpacker reads that same extension back. Answers differ: the result code and text come
 * from the message head, so the response body holds only an empty extension. None of the
 * converters checks its input, and each returns 0.
 */
#include "daemon/DaemonNotifications.h"

namespace ipc {

// Every field is written, zero and empty ones included, so the receiver sees each one present.
int PackReqBody(const CNotifyNewsToMainFrameReq& req, MsgBody* body) {
  auto* m = body->mutable_reqmsg_body()->MutableExtension(IPCNotifyNewsToMainFrameMsgReq_body);
  m->set_source(req.source);
  m->set_news(req.news);
  m->set_full_path(req.full_path);
  m->set_display_time(req.display_time);
  return 0;
}
int UnpackReqBody(CNotifyNewsToMainFrameReq& req, const MsgBody& body) {
  // A body without this extension yields protobuf's default instance, so the fields get the
  // schema's defaults and the call still returns 0.
  const auto& m = body.reqmsg_body().GetExtension(IPCNotifyNewsToMainFrameMsgReq_body);
  req.source = m.source();
  req.news = m.news();
  req.full_path = m.full_path();
  req.display_time = m.display_time();
  return 0;
}
int PackRspBody(const CNotifyNewsToMainFrameRsp&, MsgBody* body) {
  body->mutable_rspmsg_body()->MutableExtension(IPCNotifyNewsToMainFrameMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyNewsToMainFrameRsp& rsp, const MsgHead& head, const MsgBody&) {
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

int PackReqBody(const CNotifyShowBubbleTipReq& req, MsgBody* body) {
  auto* m = body->mutable_reqmsg_body()->MutableExtension(IPCNotifyShowBubbleTipMsgReq_body);
  m->set_type(req.type);
  m->set_title(req.title);
  m->set_info(req.info);
  m->set_time_out(req.time_out);
  return 0;
}
int UnpackReqBody(CNotifyShowBubbleTipReq& req, const MsgBody& body) {
  const auto& m = body.reqmsg_body().GetExtension(IPCNotifyShowBubbleTipMsgReq_body);
  req.type = m.type();
  req.title = m.title();
  req.info = m.info();
  // Overwrites the struct's starting 3000 even when the sender left the field out.
  req.time_out = m.time_out();
  return 0;
}
int PackRspBody(const CNotifyShowBubbleTipRsp&, MsgBody* body) {
  body->mutable_rspmsg_body()->MutableExtension(IPCNotifyShowBubbleTipMsgRsp_body);
  return 0;
}
int UnpackRspBody(CNotifyShowBubbleTipRsp& rsp, const MsgHead& head, const MsgBody&) {
  rsp.retcode = head.retcode();
  rsp.retmsg = head.retmsg();
  return 0;
}

}  // namespace ipc
