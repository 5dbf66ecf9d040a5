/*
 * Opens a TCP connection to an HTTP proxy, asks it with CONNECT for a tunnel to the target and
 * hands the connected socket to the caller. Control runs through look-up, connect, request and
 * answer, and each step has its own negative result. Once the socket exists, failures leave
 * through Fail, which closes it, so the caller owns a socket only on 0. The target name is not
 * looked up here but sent to the proxy as text. The ping stops after the connect and keeps no
 * socket.
 */
#include "common/ProxyTunnel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/win/winsock.h"

namespace {

constexpr int kBufferSize = 1024;
// snprintf is given this limit plus one, so at most 1022 characters and a NUL are written into the
// 1024-byte buffer.
constexpr int kRequestLimit = 1022;
// Credentials whose Base64 text fits the 1024-byte buffer with its NUL.
constexpr size_t kCredentialLimit = 765;

const char kPlainRequest[] =
    "CONNECT %s:%d HTTP/1.1\r\nAccept: */*\r\nHost: %s:%d\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";
const char kAuthRequest[] =
    "CONNECT %s:%d HTTP/1.1\r\nProxy-Authorization: Basic %s\r\nAccept: */*\r\nHost: %s:%d\r\n"
    "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 5.1)\r\n"
    "Proxy-Connection: Keep-Alive\r\n\r\n";

// 0, or the Winsock error of the look-up.
int Resolve(const char* host, in_addr* address) {
  // A null host succeeds with address 0.0.0.0.
  address->s_addr = 0;
  if (!host) return 0;
  in_addr_t dotted = inet_addr(host);
  if (dotted != INADDR_NONE && dotted != INADDR_ANY) {
    address->s_addr = dotted;
    return 0;
  }
  in_addr found;
  int error = winplat::ResolveHostIPv4(host, &found);
  if (error) return error;
  *address = found;
  return 0;
}

void CloseSocket(SOCKET s) {
  if (s == 0 || s == INVALID_SOCKET) return;
  shutdown(s, SD_SEND);
  closesocket(s);
}

// Takes the socket by reference so that closing it, marking it invalid and returning the code
// happen in one step.
int Fail(uint64_t& s, int code) {
  CloseSocket(s);
  s = INVALID_SOCKET;
  return code;
}

// A host name goes into the request text as it is: it must not carry line breaks or other
// control characters that would end the request line early.
bool FitsRequestLine(const char* text) {
  // The bytes are read as unsigned: with a signed char, those from 0x80 up would be negative and
  // fail the test against 0x20. A space is refused because it separates the parts of the request
  // line.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || *p == 0x7f || *p == ' ') return false;
  return true;
}

}  // namespace

CHttpAgent::CHttpAgent() = default;
CHttpAgent::~CHttpAgent() = default;

// The caller must provide enough room, as out has no size argument. Three bytes become four
// characters: "a:b" gives "YTpi", while a single "a" gives "YQ==" or, without padding, "YQ".
int CHttpAgent::Base64Encode(const unsigned char* data, int length, char* out, int* outLength,
                             uint32_t flags) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (!data || !out || !outLength) return 0;
  const bool pad = !(flags & 1);
  const bool breaks = !(flags & 2);
  int written = 0, line = 0;
  auto put = [&](char c) {
    // The break is written before the 77th character, so text that ends at 76 gets none: 57 bytes
    // give 76 characters, 58 bytes give 80 plus one CR LF.
    if (breaks && line == 76) {
      out[written++] = '\r';
      out[written++] = '\n';
      line = 0;
    }
    out[written++] = c;
    ++line;
  };
  for (int i = 0; i < length; i += 3) {
    int rest = length - i;
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (rest > 1) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (rest > 2) group |= data[i + 2];
    put(kAlphabet[(group >> 18) & 63]);
    put(kAlphabet[(group >> 12) & 63]);
    if (rest > 1)
      put(kAlphabet[(group >> 6) & 63]);
    else if (pad)
      put('=');
    if (rest > 2)
      put(kAlphabet[group & 63]);
    else if (pad)
      put('=');
  }
  *outLength = written;
  return 1;
}

// "HTTP/1.1 200 OK" is cut after "200" and gives 200. Text without a number gives 0, which the
// caller treats like other refusals. The answer must be terminated.
int CHttpAgent::GetHttpReplyCode(char* answer) {
  char* space = std::strchr(answer, ' ');
  if (!space) return 0;
  char* status = space + 1;
  status[std::strcspn(status, "\n\r ")] = 0;
  return std::atoi(status);
}

int CHttpAgent::CreateHttpAgent(uint64_t& s, const char* proxyHost, uint16_t proxyPort,
                                const char* targetHost, uint16_t targetPort, const char* user,
                                const char* password) {
  s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == INVALID_SOCKET) return -100;
  sockaddr_in proxy;
  std::memset(&proxy, 0, sizeof proxy);
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(proxyPort);
  if (Resolve(proxyHost, &proxy.sin_addr)) return Fail(s, -99);
  if (connect(s, reinterpret_cast<const sockaddr*>(&proxy), sizeof proxy) != 0) return Fail(s, -98);

  const char* target = targetHost ? targetHost : "";
  if (!FitsRequestLine(target)) return Fail(s, -97);
  char request[kBufferSize] = {};
  int length;
  // Without a user name the plain request is sent, even if a password was given.
  if (user && *user) {
    std::string credentials = std::string(user) + ":" + (password ? password : "");
    // 765 bytes encode to 1020 characters, which leaves room for the NUL; 766 would need 1024 and
    // leave none. The length of the whole request is checked separately below.
    if (credentials.size() > kCredentialLimit) return Fail(s, -97);
    char encoded[kBufferSize] = {};
    int encodedLength = 0;
    // Flag 2 suppresses line breaks, since a CR LF inside the credentials would end the header
    // line early.
    Base64Encode(reinterpret_cast<const unsigned char*>(credentials.data()),
                 static_cast<int>(credentials.size()), encoded, &encodedLength, 2);
    length = std::snprintf(request, kRequestLimit + 1, kAuthRequest, target, targetPort, encoded,
                           target, targetPort);
  } else {
    length = std::snprintf(request, kRequestLimit + 1, kPlainRequest, target, targetPort, target,
                           targetPort);
  }
  // A request that does not fit is never sent cut short.
  if (length < 0 || length > kRequestLimit) return Fail(s, -97);
  if (send(s, request, length, 0) == SOCKET_ERROR) return Fail(s, -97);

  // One more byte than is received keeps the answer a terminated text.
  char answer[kBufferSize + 1] = {};
  int got = recv(s, answer, kBufferSize, 0);
  if (got < 0) return Fail(s, -95);
  if (got == 0) return Fail(s, -96);
  int status = GetHttpReplyCode(answer);
  if (status == 200) return 0;
  return Fail(s, status == 403 ? -93 : -94);
}

int CHttpAgent::PingHttpAgent(const char* host, uint16_t port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // The look-up comes before the socket is created, so this return has nothing to close.
  if (Resolve(host, &address.sin_addr)) return -99;
  SOCKET s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s == INVALID_SOCKET) return -100;
  int rc = connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  CloseSocket(s);
  return rc == 0 ? 0 : -98;
}
