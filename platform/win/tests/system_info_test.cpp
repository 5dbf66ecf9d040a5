// Processor times, network adapters, the program's own path and the host name.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/process.h"
#include "platform/win/session.h"
#include "platform/win/system_info.h"

// Checks the Win32-style system queries against what Linux itself reports, or against relations
// that must hold on any machine, so no test needs fixed values. Two samples of the processor times
// are compared with each other, the adapter list is fetched with the usual pair of calls (one for
// the size, one to fill), and the program path and host name are compared with readlink and
// gethostname.
TEST(SystemInfo, ProcessorTimesGrowAndKernelTimeHoldsTheIdleTime) {
  FILETIME idle1, kernel1, user1, idle2, kernel2, user2;
  ASSERT_TRUE(GetSystemTimes(&idle1, &kernel1, &user1));
  // volatile keeps the compiler from dropping the loop, so processor time really is spent between
  // the two samples.
  volatile unsigned long spin = 0;
  for (unsigned long i = 0; i < 20000000UL; ++i) spin = spin + i;
  ASSERT_TRUE(GetSystemTimes(&idle2, &kernel2, &user2));
  // Kernel time includes idle time, so busy time is kernel plus user minus idle.
  EXPECT_GE(winplat::FileTimeToInt64(kernel1), winplat::FileTimeToInt64(idle1));
  EXPECT_GE(winplat::FileTimeToInt64(kernel2) + winplat::FileTimeToInt64(user2),
            winplat::FileTimeToInt64(kernel1) + winplat::FileTimeToInt64(user1));
}

TEST(SystemInfo, AdaptersComeInTheCallersBufferAfterItWasSized) {
  ULONG size = 0;
  ULONG rc = GetAdaptersInfo(nullptr, &size);
  if (rc == ERROR_NO_DATA) GTEST_SKIP() << "no network adapter visible here";
  ASSERT_EQ(ERROR_BUFFER_OVERFLOW, rc);
  ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
  // Elements rather than raw bytes give aligned storage; the extra one covers a size that is not a
  // whole multiple of the struct.
  std::vector<IP_ADAPTER_INFO> buffer(size / sizeof(IP_ADAPTER_INFO) + 1);
  size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
  ASSERT_EQ(ERROR_SUCCESS, GetAdaptersInfo(buffer.data(), &size));
  int count = 0;
  for (const IP_ADAPTER_INFO* a = buffer.data(); a; a = a->Next) {
    EXPECT_LE(a->AddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    EXPECT_NE('\0', a->AdapterName[0]);
    ++count;
  }
  EXPECT_GE(count, 1);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetAdaptersInfo(buffer.data(), nullptr));
}

TEST(SystemInfo, TheProgramsPathAndTheHostNameAreTheSystems) {
  char self[PATH_MAX] = {0};
  // readlink writes no terminator, hence the zeroed array and the byte held back.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  char buf[PATH_MAX];
  EXPECT_EQ(static_cast<DWORD>(n), GetModuleFileNameA(nullptr, buf, sizeof buf));
  EXPECT_STREQ(self, buf);
  char tiny[4];
  // A path that does not fit is cut and terminated, and the buffer size is returned instead of a
  // length.
  EXPECT_EQ(4u, GetModuleFileNameA(nullptr, tiny, sizeof tiny));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
  EXPECT_EQ('\0', tiny[3]);

  char host[256] = {0};
  ASSERT_EQ(0, gethostname(host, sizeof host - 1));
  char name[256];
  DWORD size = sizeof name;
  ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsHostname, name, &size));
  EXPECT_STREQ(host, name);
  EXPECT_EQ(std::string(host).size(), size);
}
