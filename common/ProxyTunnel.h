#pragma once
// A TCP tunnel through an HTTP proxy (CONNECT, optionally with Basic proxy authorisation), and
// a test whether a proxy accepts TCP connections.  IPv4 only, blocking calls with the system's
// time-outs.
//
// Results: 0 success; -100 no socket; -99 proxy host not resolved; -98 connection refused or
// failed; -97 the request could not be sent (or is too long to send); -96 the proxy closed
// without answering; -95 receiving failed; -94 a status other than 200 and 403, or none;
// -93 status 403.
#include <cstdint>

#include "common/shared_export.h"

class TAVLEN_SHARED_EXPORT CHttpAgent {
 public:
  CHttpAgent();
  virtual ~CHttpAgent();

  // On 0 the socket is connected to the proxy with the tunnel established and belongs to the
  // caller; on any other result it has been closed and set to INVALID_SOCKET.
  int CreateHttpAgent(uint64_t& socket, const char* proxyHost, uint16_t proxyPort,
                      const char* targetHost, uint16_t targetPort, const char* user,
                      const char* password);
  // Resolves host, connects and closes again: 0, -99, -100 or -98.  Nothing is sent.
  int PingHttpAgent(const char* host, uint16_t port);

 private:
  // Base64 (RFC 4648) of data into out, without a NUL; outLength receives the number of
  // characters.  Flag 1 leaves out the padding, flag 2 the line breaks (every 76 characters
  // otherwise).  0 when an argument is null.
  int Base64Encode(const unsigned char* data, int length, char* out, int* outLength,
                   uint32_t flags);
  // The status number of an answer: the number after the first space (0 when there is none).
  // The answer is changed.
  int GetHttpReplyCode(char* answer);
};
