// Writes <count> DWORD values "<tag>-<i>" into HKEY_CURRENT_USER\Software\Race, each through a
// key handle of its own, while another process does the same.
#include <cstdlib>
#include <string>

#include "platform/win/registry.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::wstring tag(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
  int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    HKEY k;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Race", 0, nullptr, 0, KEY_ALL_ACCESS,
                        nullptr, &k, nullptr) != 0)
      return 3;
    DWORD v = static_cast<DWORD>(i);
    std::wstring name = tag + L"-" + std::to_wstring(i);
    LSTATUS rc = RegSetValueExW(k, name.c_str(), 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
    RegCloseKey(k);
    if (rc != 0) return 4;
  }
  return 0;
}
