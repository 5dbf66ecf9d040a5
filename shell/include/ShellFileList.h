#pragma once
// A selection as a host hands it over: a data object holding a list of paths.
//
//   IDataObject* data = new CShellFileList({L"/home/me/Sync/a.txt"});   // one reference
//   menu->Initialize(nullptr, data, nullptr);
//   data->Release();
#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/object.h"
#include "shell/include/ShellExtApi.h"

class CShellFileList : public com::TComObject<CShellFileList, IDataObject> {
 public:
  explicit CShellFileList(std::vector<std::wstring> paths, bool hasList = true)
      : m_paths(std::move(paths)), m_hasList(hasList) {}

  HRESULT HasFileList() override { return m_hasList ? S_OK : E_FAIL; }
  UINT DragQueryFileW(UINT index, wchar_t* file, UINT size) override {
    if (index == 0xFFFFFFFFu) return static_cast<UINT>(m_paths.size());
    if (index >= m_paths.size() || !file || size == 0) return 0;
    const std::wstring& path = m_paths[index];
    const size_t n = std::min<size_t>(path.size(), size - 1);
    std::copy(path.begin(), path.begin() + n, file);
    file[n] = 0;
    return static_cast<UINT>(n);
  }

 private:
  std::vector<std::wstring> m_paths;
  bool m_hasList;
};
