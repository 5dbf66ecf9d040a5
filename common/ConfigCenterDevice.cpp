// The configuration centre's device id (from a network adapter's hardware address, kept in
// the device database) and the sync folder published to the shell extensions.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "common/ConfigCenter.h"
#include "common/DeviceDb.h"
#include "platform/win/codepage.h"
#include "platform/win/kernel_object.h"
#include "platform/win/shared_memory.h"
#include "platform/win/system_info.h"

namespace VurUrar {

const wchar_t CConfigCenter::kShellShareName[] = L"{03B5D1B4-221F-4c12-998A-696B54235B20}";

namespace {

const wchar_t kZeroMac[] = L"00-00-00-00-00-00";

// Hardware addresses of the adapters in the order the system lists them.
std::vector<std::vector<unsigned char>> SystemAdapters() {
  std::vector<std::vector<unsigned char>> out;
  std::vector<IP_ADAPTER_INFO> buffer(4);
  // The list may grow between the call that sizes the buffer and the next: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size() * sizeof(IP_ADAPTER_INFO));
    const ULONG rc = GetAdaptersInfo(buffer.data(), &size);
    if (rc == ERROR_BUFFER_OVERFLOW) {
      buffer.resize(size / sizeof(IP_ADAPTER_INFO) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return out;
    for (const IP_ADAPTER_INFO* a = buffer.data(); a; a = a->Next)
      out.emplace_back(a->Address, a->Address + a->AddressLength);
    return out;
  }
  return out;
}

std::atomic<CConfigCenter::AdapterLister> g_adapterLister{&SystemAdapters};

std::wstring FormatMac(const unsigned char b[6]) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%02x-%02x-%02x-%02x-%02x-%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return text;
}

bool IsZeroMac(const std::wstring& id) {
  // Only digits, '0' and '-' can match, so case does not matter.
  return id == kZeroMac;
}

}  // namespace

void CConfigCenter::SetAdapterListerForTesting(AdapterLister lister) {
  g_adapterLister.store(lister ? lister : &SystemAdapters);
}

std::wstring CConfigCenter::GetLocalFirstMacAddr() {
  for (const std::vector<unsigned char>& address : g_adapterLister.load()()) {
    unsigned char bytes[6] = {};
    std::memcpy(bytes, address.data(), address.size() < 6 ? address.size() : 6);
    const std::wstring text = FormatMac(bytes);
    if (text.size() == 17 && !IsZeroMac(text)) return text;
  }
  return std::wstring();
}

std::wstring CConfigCenter::CreateRandMacAddr() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  unsigned char drawn[6];
  for (unsigned char& b : drawn) b = static_cast<unsigned char>(std::rand() % 256);
  const unsigned char bytes[6] = {drawn[5], drawn[4], drawn[3], drawn[2], drawn[1], drawn[0]};
  return FormatMac(bytes);
}

std::wstring CConfigCenter::GetMacAddrAsDevID() {
  const std::wstring mac = GetLocalFirstMacAddr();
  if (mac.size() != 17 || IsZeroMac(mac)) return CreateRandMacAddr();
  return mac;
}

std::wstring CConfigCenter::ReadDeviceIDFromDB(CCommonDB& db) {
  std::vector<std::vector<std::wstring>> rows;
  if (!db.select(L"devinfo", rows) || rows.empty() || rows[0].empty()) return std::wstring();
  return rows[0][0];
}

void CConfigCenter::WriteDeviceIDToDB(CCommonDB& db, const std::wstring& id) {
  if (id.empty()) return;
  std::vector<std::vector<std::wstring>> rows;
  if (!db.select(L"devinfo", rows) || rows.empty()) {
    std::vector<std::wstring> values = {id};
    db.insert(L"devinfo", values);
  } else {
    db.update(L"devinfo", L"devid", id);
  }
}

std::wstring CConfigCenter::GetDeviceID() {
  std::lock_guard<std::mutex> guard(m_deviceLock);
  if (!m_strDeviceID.empty()) return m_strDeviceID;
  // The file's table and the first id are made in one go: a fresh install writes the file
  // once, and a kill leaves either no id (a new one is drawn at the next start) or both.
  CCommonDB::MakeFile([this] { return GetMacAddrAsDevID(); });
  CCommonDB db;
  const bool open = db.InitInTransaction() != 0;
  const std::wstring stored = open ? ReadDeviceIDFromDB(db) : std::wstring();
  if (!stored.empty() && !IsZeroMac(stored)) {
    m_strDeviceID = stored;
    return m_strDeviceID;
  }
  m_strDeviceID = GetMacAddrAsDevID();
  if (open) {
    WriteDeviceIDToDB(db, m_strDeviceID);
    db.Commit();
  }
  return m_strDeviceID;
}

int CConfigCenter::ShareSyncPathToShell(const std::wstring& path) {
  if (!m_hShareMemory) {
    m_hShareMemory = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        static_cast<DWORD>(kShellShareBytes), kShellShareName);
    if (!m_hShareMemory) return 0;
  }
  void* view = MapViewOfFile(m_hShareMemory, FILE_MAP_WRITE, 0, 0, kShellShareBytes);
  if (!view) return 0;
  std::memset(view, 0, kShellShareBytes);
  // Readers take the block as a terminated string: the path must leave room for the NUL.
  const std::string bytes = winplat::ToUtf16LEBytes(path);
  int ok = 0;
  if (bytes.size() < kShellShareBytes) {
    std::memcpy(view, bytes.data(), bytes.size());
    ok = 1;
  }
  UnmapViewOfFile(view);
  return ok;
}

void CConfigCenter::DeleteShareMemory() {
  if (m_hShareMemory) CloseHandle(m_hShareMemory);
  m_hShareMemory = nullptr;
}

}  // namespace VurUrar
