/*
 * Writes each request as a line to one socket, then collects bytes in a buffer until a line end
 * completes the answer.
 */
#include "platform/deskhost/ProbeClient.h"

#include <chrono>
#include <vector>

#include "platform/ipc/IpcSocket.h"

namespace deskhost {

namespace ipcsock = VurUrar::ipcsock;

CProbeClient::~CProbeClient() { Disconnect(); }

bool CProbeClient::Connect(const std::string& path) {
  // Frees the descriptor of an earlier connection before m_fd is overwritten.
  Disconnect();
  uint32_t error = 0;
  m_fd = ipcsock::Connect(path, &error);
  return m_fd >= 0;
}

void CProbeClient::Disconnect() {
  if (m_fd >= 0) ipcsock::Close(m_fd);
  m_fd = -1;
  // Leftover bytes would otherwise pass for the first answer on the next connection.
  m_buffer.clear();
}

std::string CProbeClient::Request(const std::string& line, int timeoutMs) {
  if (m_fd < 0) return std::string();
  const std::string request = line + "\n";
  if (!ipcsock::WriteAll(m_fd, request.data(), request.size(), nullptr, 0)) return std::string();
  // Set after the write, so timeoutMs bounds only the wait for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t end;
  while ((end = m_buffer.find('\n')) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string();
    std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
    // Goes back to the deadline check, so repeated waits share one bound.
    if (ipcsock::Poll(&fds, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const long n = ipcsock::ReadSome(m_fd, chunk, sizeof chunk);
    if (n == ipcsock::kReadWouldBlock) continue;
    if (n <= 0) {
      // Later requests return "" until Connect succeeds again.
      Disconnect();
      return std::string();
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string answer = m_buffer.substr(0, end);
  // Drops the line end too: "ok\nab" answers "ok" and keeps "ab".
  m_buffer.erase(0, end + 1);
  return answer;
}

}  // namespace deskhost
