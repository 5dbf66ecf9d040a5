// A serving end's outbox over a socket pair: what the socket does not take at once goes out
// later, whole and in order, as the peer reads; a message put under a bound is refused whole when
// it and what waits would pass the bound, even when nothing waits, while one put without a bound
// (a reply) is always taken, whatever its size; a peer that went is told.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/ipc/IpcOutbox.h"

using VurUrar::CIpcOutbox;

namespace {

const size_t kKiB = 1024;

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds));
    // A socket that takes far less than the large messages below, whatever the system's default.
    const int sendBuffer = 64 * 1024;
    ASSERT_EQ(0, ::setsockopt(m_fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer));
  }
  void TearDown() override {
    for (int fd : m_fds)
      if (fd >= 0) ::close(fd);
  }
  int Ours() const { return m_fds[0]; }
  // Reads what has arrived at the peer, without waiting.
  std::string PeerTakes() {
    std::string got;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(m_fds[1], buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  // The peer reads while the outbox writes on, until nothing waits.
  std::string DrainThrough(CIpcOutbox& out) {
    std::string got;
    for (int turn = 0; turn < 100000 && out.Unsent() > 0; ++turn) {
      got += PeerTakes();
      EXPECT_TRUE(out.Flush(Ours()));
    }
    return got + PeerTakes();
  }
  static CIpcOutbox::Result Put(CIpcOutbox& out, int fd, const std::string& message, char tag,
                                std::string* expected, size_t bound = CIpcOutbox::kNoBound) {
    const unsigned char total[4] = {'<', static_cast<unsigned char>(tag), '>', '|'};
    const CIpcOutbox::Result r = out.Put(fd, total, sizeof total, message, bound);
    if (expected != nullptr && r != CIpcOutbox::kOverBound && r != CIpcOutbox::kBroken)
      *expected += std::string(reinterpret_cast<const char*>(total), 4) + message;
    return r;
  }
  int m_fds[2] = {-1, -1};
};

}  // namespace

TEST_F(OutboxTest, WhatTheSocketDidNotTakeGoesOutWholeAndInOrderAsThePeerReads) {
  CIpcOutbox out;
  std::string expected;
  // A large message fills the socket; small ones (joined as they wait), a middling one and more
  // small ones follow while the peer reads nothing.
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::string(900 * kKiB, 'a'), 'A', &expected));
  for (int i = 0; i < 500; ++i)
    EXPECT_EQ(CIpcOutbox::kQueued,
              Put(out, Ours(), std::string(20 + i % 40, char('b' + i % 20)), 'B', &expected));
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::string(100 * kKiB, 'c'), 'C', &expected));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::to_string(i), 'D', &expected));
  EXPECT_GT(out.Unsent(), 0u);
  const std::string got = DrainThrough(out);
  EXPECT_EQ(0u, out.Unsent());
  ASSERT_EQ(expected.size(), got.size());
  EXPECT_TRUE(expected == got);
  // Nothing waits: the next message is written at once.
  EXPECT_EQ(CIpcOutbox::kWritten, Put(out, Ours(), "next", 'E', nullptr));
}

TEST_F(OutboxTest, AMessagePutUnderABoundIsRefusedWholeWhenItWouldPassIt) {
  const size_t bound = 64 * kKiB;
  CIpcOutbox out;
  std::string expected;
  // Nothing waits, yet a message larger than the bound is refused: nothing of it is written.
  EXPECT_EQ(CIpcOutbox::kOverBound,
            Put(out, Ours(), std::string(bound, 'x'), 'X', &expected, bound));
  EXPECT_EQ(0u, out.Unsent());
  EXPECT_EQ("", PeerTakes());
  // Without a bound (a reply) one message of any size is taken, far over the bound.
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::string(1024 * kKiB, 'a'), 'A', &expected));
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::string(60 * kKiB, 'b'), 'B', &expected));
  const size_t unsent = out.Unsent();
  // Under the bound the message counts with all that waits.
  EXPECT_EQ(CIpcOutbox::kOverBound, Put(out, Ours(), "y", 'Y', &expected, bound));
  EXPECT_EQ(unsent, out.Unsent());
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), "reply", 'R', &expected));
  const std::string got = DrainThrough(out);
  EXPECT_TRUE(expected == got);
  // Once the peer has read, one that fits within the bound goes.
  EXPECT_EQ(CIpcOutbox::kWritten,
            Put(out, Ours(), std::string(10 * kKiB, 'x'), 'X', nullptr, bound));
}

TEST_F(OutboxTest, APeerThatWentIsToldAndWhatWaitsIsLetGo) {
  CIpcOutbox out;
  EXPECT_EQ(CIpcOutbox::kQueued, Put(out, Ours(), std::string(900 * kKiB, 'a'), 'A', nullptr));
  ::close(m_fds[1]);
  m_fds[1] = -1;
  EXPECT_FALSE(out.Flush(Ours()));
  out.Clear();
  EXPECT_EQ(0u, out.Unsent());
  EXPECT_EQ(CIpcOutbox::kBroken, Put(out, Ours(), "late", 'L', nullptr));
}
