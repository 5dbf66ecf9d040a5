#pragma once
// How the stand-in packs a push for LyrnPushCallback::didReceviedData: a Serx attribute map
// (tagged fields; a head byte holds the tag in its high and the type in its low four bits,
// numbers big-endian) with the one attribute "push_body" of type name "string", whose value is
// the base64 text of the service's push data.
//
//   map(tag 0) { size; "push_body" -> map { size; "string" -> bytes(stream: string(tag 0)) } }
#include <string>

namespace lyrnserx {

std::string Base64Encode(const std::string& bytes);
// The attribute-map stream with the single attribute name -> text.
std::string EncodeStringAttribute(const std::string& name, const std::string& text);
// The push data as delivered: "push_body" -> base64(body).
inline std::string EncodePushData(const std::string& body) {
  return EncodeStringAttribute("push_body", Base64Encode(body));
}

}  // namespace lyrnserx
