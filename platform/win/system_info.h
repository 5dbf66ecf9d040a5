#pragma once
// Facts about the machine: processor times since start-up (from the "cpu" line of /proc/stat)
// and the network adapters with their hardware addresses (getifaddrs).
#include "platform/win/error_codes.h"
#include "platform/win/win_types.h"

// Processor times of all processors since the machine started, in 100-nanosecond units.  As
// on Windows, the kernel time includes the idle time; idle counts waits for I/O as well.
BOOL GetSystemTimes(FILETIME* idleTime, FILETIME* kernelTime, FILETIME* userTime);

constexpr size_t MAX_ADAPTER_NAME_LENGTH = 256;
constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;

// One network adapter (the fields the system uses).
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
  UINT AddressLength;
  BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
  DWORD Index;
};
typedef IP_ADAPTER_INFO* PIP_ADAPTER_INFO;

// Lists every adapter with a hardware address (the loopback one too), in the order the system
// lists them, as a chain in the caller's buffer.  ERROR_SUCCESS; ERROR_BUFFER_OVERFLOW with
// *size set to what is needed; ERROR_NO_DATA when there is none; ERROR_INVALID_PARAMETER.
ULONG GetAdaptersInfo(IP_ADAPTER_INFO* adapterInfo, ULONG* size);
