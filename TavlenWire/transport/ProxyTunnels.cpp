// The text parts of the proxy handshakes; the tunnels themselves are templates in
// ProxyTunnels.h.
#include "TavlenWire/transport/ProxyTunnels.h"

namespace OmbrixNet {

namespace {
// Builds the text an HTTP proxy needs to open a tunnel: a CONNECT request, with the credentials in
// Base64 when a user is given. HttpConnectRequest relies on Base64Encode for that header.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kGroupsPerLine = 19;
}  // namespace

// Flag 1 leaves out the '=' padding and flag 2 the line breaks. Two bytes "ab" give "YWI=", or
// "YWI" with flag 1. Null data is accepted only with length 0 and gives an empty text.
bool Base64Encode(const unsigned char* data, size_t length, std::string* out, uint32_t flags) {
  if ((!data && length) || !out) return false;
  out->clear();
  int groups = 0;
  for (size_t i = 0; i < length; i += 3) {
    const size_t n = length - i < 3 ? length - i : 3;
    uint32_t v = uint32_t(data[i]) << 16;
    if (n > 1) v |= uint32_t(data[i + 1]) << 8;
    if (n > 2) v |= data[i + 2];
    *out += kAlphabet[(v >> 18) & 63];
    *out += kAlphabet[(v >> 12) & 63];
    if (n > 1)
      *out += kAlphabet[(v >> 6) & 63];
    else if (!(flags & 1))
      *out += '=';
    if (n > 2)
      *out += kAlphabet[v & 63];
    else if (!(flags & 1))
      *out += '=';
    // A line holds 19 groups, or 76 characters. The length check avoids a break after the last
    // group: 57 bytes give no break, 58 give one.
    if (++groups == kGroupsPerLine && i + 3 < length && !(flags & 2)) {
      *out += "\r\n";
      groups = 0;
    }
  }
  return true;
}

std::string HttpConnectRequest(const NetAddress& target, const std::string& user,
                               const std::string& password) {
  const std::string host =
      target.host[0] ? std::string(target.host) : sockos::DottedText(target.ip);
  // The port is kept in network order, so it is converted before printing.
  std::string request =
      "CONNECT " + host + ":" + std::to_string(sockos::NetToHost16(target.port)) + " HTTP/1.1\r\n";
  request += "Accept: */*\r\n";
  request += "Content-Type: text/html\r\n";
  request += "Proxy-Connection: Keep-Alive\r\n";
  request += "Content-length: 0\r\n";
  if (!user.empty()) {
    const std::string credentials = user + ":" + password;
    std::string encoded;
    // Flag 2 matters here, because a line break inside the value would end the header early.
    Base64Encode(reinterpret_cast<const unsigned char*>(credentials.data()), credentials.size(),
                 &encoded, 2);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n\r\n";
  } else {
    request += "\r\n";
  }
  return request;
}

}  // namespace OmbrixNet
