#pragma once
// The client end of the host's probe (DeskProbe.h), for tests and the tavlendesk-probe tool.
//
//   deskhost::CProbeClient probe;
//   if (probe.Connect(deskhost::ProbeSocketPath())) std::string views = probe.Request("views");
//
// Each request is one line; the answer is the host's one line without its line end ("ok ...",
// "error ..."), or "" when the connection failed or the bound passed.
#include <string>

namespace deskhost {

class CProbeClient {
 public:
  CProbeClient() = default;
  ~CProbeClient();
  CProbeClient(const CProbeClient&) = delete;
  CProbeClient& operator=(const CProbeClient&) = delete;

  bool Connect(const std::string& path);
  void Disconnect();
  std::string Request(const std::string& line, int timeoutMs = 30000);

 private:
  int m_fd = -1;
  std::string m_buffer;
};

}  // namespace deskhost
