#pragma once
// Helpers over the server envelope (tavlen::MsgBody) shared by the converters.
//
//   AddEmptyRequestExtension(body, tavlen::DiskUserTimeStampGetMsgReq_body);
//
// writes the request extension of a command whose request message carries no field: the key of
// the extension's number with a zero length (for 2204: E2 89 01 00 inside ReqMsg_body).
#include "tavlen_common_message.pb.h"

namespace VurUrar {

// Marks ReqMsg_body present and creates the extension; returns 0.
template <typename ExtensionId>
int AddEmptyRequestExtension(tavlen::MsgBody& body, const ExtensionId& id) {
  body.mutable_reqmsg_body()->MutableExtension(id);
  return 0;
}

// The response extension, created empty on the reply when missing (so that every field reads as
// its default).
template <typename ExtensionId>
auto& MutableResponseExtension(tavlen::MsgBody& body, const ExtensionId& id) {
  return *body.mutable_rspmsg_body()->MutableExtension(id);
}

}  // namespace VurUrar
