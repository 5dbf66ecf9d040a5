/*
 * Adds one command to the file manager's context menu: saving the selection to the sync folder, or
 * sharing a file that already lies in it. The host calls Initialize to collect the selected paths,
 * then QueryContextMenu to choose the command, and then InvokeCommand with the offset of the
 * chosen item. The paths and the current file are kept in the object between these calls, while
 * the sync folder is read again each time. The rest of the code registers the class and its
 * handler keys and exports the library's entry points.
 */
#include "shell/verbs/TavContextMenu.h"

#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/com/module.h"
#include "platform/win/codepage.h"
#include "shell/include/ShellRegistration.h"
#include "shell/verbs/VerbsOs.h"

namespace VurUrar {
namespace ShellExt {

const char kVerb[] = "Stat.";
const wchar_t kTextSave[] = L"\u53e6\u5b58\u5230Tavlen\u540c\u6b65\u76d8";
const wchar_t kTextShare[] = L"\u83b7\u53d6Tavlen\u4e0b\u8f7d\u94fe\u63a5";
const wchar_t kTextHelp[] = L"Tavlen\u53f3\u952e\u83dc\u5355\u7ec4\u4ef6";

namespace {

constexpr int kShareWaitMs = 1000;

// Works character by character and so keeps the length, which lets IsBelow use the folder's length
// as a position in the path.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// An empty folder becomes "/", which every absolute path starts with. The callers therefore rule
// out an empty sync folder beforehand.
std::wstring WithSlash(std::wstring folder) {
  if (folder.empty() || folder.back() != L'/') folder += L'/';
  return folder;
}

// The path lies below the folder (given with its trailing slash) and no component of the rest
// climbs out of it or is empty.
bool IsBelow(const std::wstring& path, const std::wstring& folderWithSlash) {
  // Only the path is lowered here; the folder must arrive in lower case already. The path is
  // compared up to the length of a path buffer.
  const std::wstring lower = Lower(path.substr(0, kPathChars - 1));
  // A path no longer than the folder is refused, so the folder itself does not count as below it.
  // The slash at the end keeps "/box2/a" from matching "/box/".
  if (lower.size() <= folderWithSlash.size() ||
      lower.compare(0, folderWithSlash.size(), folderWithSlash) != 0)
    return false;
  size_t start = folderWithSlash.size();
  // With the folder "/box/", the path "/box/../x" yields the part ".." and is refused. The bound
  // includes the size itself so that "/box/a/" gets a last round, where its empty final part is
  // refused too.
  while (start <= lower.size()) {
    size_t end = lower.find(L'/', start);
    if (end == std::wstring::npos) end = lower.size();
    const std::wstring part = lower.substr(start, end - start);
    if (part.empty() || part == L"." || part == L"..") return false;
    start = end + 1;
  }
  return true;
}

template <class Char>
void CopyText(const std::basic_string<Char>& text, Char* buffer, UINT size) {
  if (!buffer || size == 0) return;
  // Keeps one place for the terminator: "Stat." in a buffer of 4 characters becomes "Sta".
  const size_t n = text.size() < size ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), n * sizeof(Char));
  buffer[n] = 0;
}

}  // namespace

CTavContextMenu::~CTavContextMenu() {
  if (m_pDataObj) m_pDataObj->Release();
}

HRESULT CTavContextMenu::Initialize(const void*, IDataObject* data, void*) {
  m_lstFiles.clear();
  // m_current is an iterator into the list, and clearing the list invalidates it. The end position
  // stands for "no file offered".
  m_current = m_lstFiles.end();
  if (m_pDataObj) m_pDataObj->Release();
  m_pDataObj = data;
  if (!data) return S_OK;
  data->AddRef();
  if (data->HasFileList() != S_OK) return S_OK;
  // This index asks for the number of files and not for a path.
  const UINT count = data->DragQueryFileW(0xFFFFFFFFu, nullptr, 0);
  for (UINT i = 0; i < count; ++i) {
    wchar_t path[kPathChars] = {0};
    if (data->DragQueryFileW(i, path, kPathChars) > 0) m_lstFiles.push_back(path);
  }
  return S_OK;
}

// True for an empty selection as well; the caller's test for exactly one file then keeps that case
// without a command.
bool CTavContextMenu::IsAllInSyncFolder(const std::wstring& syncFolder) const {
  const std::wstring folder = WithSlash(Lower(syncFolder));
  for (const std::wstring& path : m_lstFiles) {
    if (!IsBelow(path, folder)) return false;
  }
  return true;
}

// The result carries the highest offset used plus one, which tells the host how many ids are
// taken; 0 means that nothing was added.
HRESULT CTavContextMenu::QueryContextMenu(HMENU menu, UINT position, UINT firstId, UINT,
                                          UINT flags) {
  if (flags & CMF_DEFAULTONLY) return MAKE_HRESULT_SUCCESS(0);
  if (!IsClientRunning()) return MAKE_HRESULT_SUCCESS(0);
  const std::wstring sync = Lower(ReadSyncFolder());
  if (sync.empty()) return MAKE_HRESULT_SUCCESS(0);
  UINT offset = 0;
  const wchar_t* text = nullptr;
  // One item outside the folder is enough for the save command, even when the others lie inside.
  if (!IsAllInSyncFolder(sync)) {
    offset = kCmdSaveToSync;
    text = kTextSave;
  } else if (m_lstFiles.size() == 1) {
    // Set before the file check, so it can also point at a folder. InvokeCommand repeats the check
    // for that reason.
    m_current = m_lstFiles.begin();
    if (IsFilePath(*m_current)) {
      offset = kCmdShareLink;
      text = kTextShare;
    }
  }
  if (offset == 0 || !menu) return MAKE_HRESULT_SUCCESS(0);
  ShellMenuItem separator;
  separator.separator = true;
  menu->Insert(position, separator);
  ShellMenuItem item;
  // With a first id of 100, the share offset 2 gives id 102 and the result 3.
  item.id = firstId + offset;
  item.text = text;
  item.hasBitmap = true;
  menu->Insert(position + 1, item);
  return MAKE_HRESULT_SUCCESS(offset + 1);
}

HRESULT CTavContextMenu::InvokeCommand(CMINVOKECOMMANDINFO* info) {
  if (!info) return E_INVALIDARG;
  // The wide verb exists only in the larger structure, so both the size and the mask have to
  // announce it before the cast is used.
  if (info->cbSize == sizeof(CMINVOKECOMMANDINFOEX) && (info->fMask & CMIC_MASK_UNICODE)) {
    const wchar_t* verb = reinterpret_cast<CMINVOKECOMMANDINFOEX*>(info)->lpVerbW;
    if (verb && !IS_INTRESOURCE(verb))
      return Lower(verb) == Lower(winplat::Utf8ToWide(kVerb)) ? S_OK : E_FAIL;
  }
  // A verb given by name is only compared with the known one; the commands themselves run through
  // the numeric offsets below.
  if (info->lpVerb && !IS_INTRESOURCE(info->lpVerb))
    return strcasecmp(info->lpVerb, kVerb) == 0 ? S_OK : E_FAIL;
  switch (LOWORD_OF(info->lpVerb)) {
    case kCmdShareLink: {
      // Only a file of the sync folder, as the menu offered it, goes to the daemon.
      if (m_current == m_lstFiles.end()) return E_FAIL;
      // The published folder may have changed since the menu was shown, so the file is measured
      // against the current one.
      const std::wstring sync = Lower(ReadSyncFolder());
      if (sync.empty() || !IsBelow(*m_current, WithSlash(sync)) || !IsFilePath(*m_current))
        return E_FAIL;
      // The outcome is not passed on: the host gets S_OK even when no daemon takes the request
      // within the wait.
      SendShareRequest(ShareSocketPath(), *m_current, kShareWaitMs);
      return S_OK;
    }
    case kCmdSaveToSync: CopyToSyncFolder(); return S_OK;
    default: return E_FAIL;
  }
}

void CTavContextMenu::CopyToSyncFolder() {
  // Not lowered, unlike in the comparisons: this is the target of the copy, and on a file system
  // that respects case the lowered name would be another folder.
  std::wstring sync = ReadSyncFolder();
  while (sync.size() > 1 && sync.back() == L'/') sync.pop_back();
  if (sync.empty()) return;
  StartCopy(sync, std::vector<std::wstring>(m_lstFiles.begin(), m_lstFiles.end()));
}

HRESULT CTavContextMenu::GetCommandString(UINT_PTR offset, UINT kind, UINT*, char* buffer,
                                          UINT size) {
  // Takes offsets, not menu ids. For a kind it does not know, the method still returns S_OK and
  // leaves the buffer alone.
  if (offset != kCmdSaveToSync && offset != kCmdShareLink) return E_INVALIDARG;
  switch (kind) {
    case GCS_VERBA: CopyText(std::string(kVerb), buffer, size); break;
    case GCS_VERBW:
      CopyText(winplat::Utf8ToWide(kVerb), reinterpret_cast<wchar_t*>(buffer), size);
      break;
    case GCS_HELPTEXTA: CopyText(winplat::WideToUtf8(kTextHelp), buffer, size); break;
    case GCS_HELPTEXTW:
      CopyText(std::wstring(kTextHelp), reinterpret_cast<wchar_t*>(buffer), size);
      break;
    default: break;
  }
  return S_OK;
}

namespace {

const ComClassKeys kMenuKeys = {L"" TAVLEN_CLSID_CONTEXT_MENU,
                                L"TavlenVerbs.TavContextMenu.1",
                                L"TavlenVerbs.TavContextMenu",
                                L"TavContextMenu Class",
                                L"{CE65CDBD-9EF2-4936-81C0-9881883EA28B}",
                                nullptr,
                                true};
const wchar_t* const kHandlerKeys[] = {L"*\\ShellEx\\ContextMenuHandlers\\TavlenVerbs",
                                       L"Directory\\ShellEx\\ContextMenuHandlers\\TavlenVerbs"};

}  // namespace

HRESULT RegisterContextMenu() {
  // The address of a function in this library leads to the library's own file, which must be
  // registered and not the program that loaded it.
  const std::wstring module = ModulePathOf(reinterpret_cast<const void*>(&RegisterContextMenu));
  bool ok = RegisterComClass(kMenuKeys, module);
  for (const wchar_t* key : kHandlerKeys) {
    // Removing the key first keeps values of an earlier registration from surviving beside the new
    // one.
    RemoveKey(HKEY_CLASSES_ROOT, key);
    // The write stands to the left of ok, so the second key is still written when an earlier step
    // has failed.
    ok = WriteKey(HKEY_CLASSES_ROOT, key, kMenuKeys.clsid) && ok;
  }
  return ok ? S_OK : kSelfRegClassError;
}

// Removes the keys written by RegisterContextMenu and reports S_OK regardless of whether they were
// there.
HRESULT UnregisterContextMenu() {
  UnregisterComClass(kMenuKeys);
  for (const wchar_t* key : kHandlerKeys) RemoveKey(HKEY_CLASSES_ROOT, key);
  return S_OK;
}

namespace {
// The table pairs the class id with its factory; a further class would need its own row here to be
// creatable.
const com::ModuleClass kClasses[] = {
    {TAVLEN_CLSID_CONTEXT_MENU, &com::CreateFactory<CTavContextMenu>},
};
}  // namespace

}  // namespace ShellExt
}  // namespace VurUrar

using VurUrar::ShellExt::kClasses;
ZENT_EXPORT_MODULE_ENTRY_POINTS(kClasses)

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {
  return VurUrar::ShellExt::RegisterContextMenu();
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() {
  return VurUrar::ShellExt::UnregisterContextMenu();
}
