// Completion queues: packets in arrival order with their keys and records, timeouts, failures.
#include <gtest/gtest.h>

#include <thread>

#include "platform/win/completion_queue.h"
#include "platform/win/error_codes.h"

TEST(CompletionQueue, PacketsComeOutInArrivalOrderWithKeysAndRecords) {
  // INVALID_HANDLE_VALUE with no existing port asks for a new port with no device tied to it.
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  ASSERT_NE(nullptr, port);
  HANDLE dev = winplat::CreateIoDevice();
  // Associating a device returns the same port and ties key 77 to whatever completes on that
  // device.
  EXPECT_EQ(port, CreateIoCompletionPort(dev, port, 77, 1));
  OVERLAPPED a = {}, b = {};
  // A posted packet carries the key given in the call, here 1; a device's completion names no key
  // and gets the device's.
  PostQueuedCompletionStatus(port, 5, 1, &a);
  winplat::CompleteOverlapped(dev, 9, &b, 0);
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* ov;
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(5u, bytes);
  EXPECT_EQ(1u, key);
  EXPECT_EQ(&a, ov);
  ASSERT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(77u, key);  // the key given when the device was associated
  EXPECT_EQ(&b, ov);
  EXPECT_EQ(9u, bytes);
  CloseHandle(dev);
  CloseHandle(port);
}

TEST(CompletionQueue, TimeoutFailedOperationAndWakeFromAnotherThread) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  HANDLE dev = winplat::CreateIoDevice();
  CreateIoCompletionPort(dev, port, 3, 1);
  DWORD bytes;
  ULONG_PTR key;
  // Starts as a non-null value, so the null seen after the timeout must have been written by the
  // call.
  OVERLAPPED* ov = reinterpret_cast<OVERLAPPED*>(1);
  // FALSE has two meanings, told apart by ov: null means that no packet came, non-null that a
  // packet was taken whose operation failed, with its error as the last error.
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 5));
  EXPECT_EQ(nullptr, ov);  // nothing dequeued
  EXPECT_EQ(WAIT_TIMEOUT, GetLastError());

  OVERLAPPED op = {};
  winplat::CompleteOverlapped(dev, 0, &op, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, 0));
  EXPECT_EQ(&op, ov);  // a packet, of a failed operation
  EXPECT_EQ(ERROR_OPERATION_ABORTED, GetLastError());

  // A null record is allowed in a posted packet, so here only the TRUE result tells it from a
  // timeout. The post may come before or after the wait begins.
  std::thread t([&] { PostQueuedCompletionStatus(port, 1, 2, nullptr); });
  EXPECT_TRUE(GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE));
  EXPECT_EQ(2u, key);
  t.join();

  // Without a port the completion has no queue to go to, so the call must report failure.
  HANDLE loose = winplat::CreateIoDevice();
  EXPECT_FALSE(winplat::CompleteOverlapped(loose, 0, &op, 0));  // not associated
  CloseHandle(loose);
  CloseHandle(dev);
  CloseHandle(port);
}
