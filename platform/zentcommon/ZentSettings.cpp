// The settings service over one JSON document per scope.
#include "platform/zentcommon/ZentSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include <json/json.h>

#include "common/DiskLog.h"
#include "platform/com/object.h"
#include "platform/win/codepage.h"
#include "platform/win/error_codes.h"
#include "platform/win/file_api.h"
#include "platform/win/special_folders.h"
#include "platform/zentcommon/ZentComPtr.h"

namespace {

// Keeps named settings in two JSON documents, one per scope, and exposes them through service and
// key objects. The service opens a section and returns a key; keys share one Store, take its lock,
// walk the document from the root to their node, and read or change the values there. A document
// is loaded from its file at first use and then lives in memory. Changes mark the scope dirty and
// reach the file on a flush or save, or when a section key is released. A file above this limit,
// 8388608 bytes, is not parsed.
const size_t kMaxSettingsBytes = 8u << 20;
// Indexed by scope: 0 is the current user, 1 is all users.
const char* const kScopeFiles[2] = {"settings-user.json", "settings-all.json"};
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

void Log(const std::wstring& text) {
  // The text goes in as an argument, so a percent sign in a path is not read as a format.
  VurUrar::CDiskLog::LogThreadSafe(L"ZentSettings.cpp", __LINE__, L"ZentSettings", 1,
                                   L"ZentSettings", L"%ls", text.c_str());
}

// Creates each missing level in turn: "/a/b" makes "/a", then "/a/b". An empty folder creates
// nothing and returns true, which is why Write tests for it first.
bool MakeFolders(const std::string& folder) {
  std::string path;
  std::stringstream parts(folder);
  std::string part;
  if (!folder.empty() && folder[0] == '/') path = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    path += part;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    path += "/";
  }
  return true;
}

bool IsNode(const Json::Value& v) { return v.isObject(); }

// The store behind the service and every key it hands out; the lock guards the documents.
class Store {
 public:
  explicit Store(std::string folder) : m_folder(std::move(folder)) {}

  // Taken by the callers, so that a lookup and the change after it form one step. It is not
  // recursive: a Store method that locked it again would deadlock.
  std::mutex lock;

  // Callers hold the lock.
  void MarkDirty(int scope) { m_dirty[scope] = true; }
  bool IsDirty(int scope) const { return m_dirty[scope]; }

  // Callers hold the lock.  The node of a section and key path; null when missing and !create.
  Json::Value* Node(int scope, const std::string& section, const std::vector<std::string>& path,
                    bool create) {
    Json::Value& root = Document(scope);
    Json::Value* node = Child(root["sections"], section, create);
    // Each name goes one "keys" level down: section "s" with path {a, b} ends at
    // sections.s.keys.a.keys.b. With create false, a missing level makes the result null.
    for (const std::string& name : path) {
      if (!node) return nullptr;
      node = Child((*node)["keys"], name, create);
    }
    // Points into the document, so it may be used just while the lock is held.
    return node;
  }

  bool HasNode(int scope, const std::string& section, const std::vector<std::string>& path) {
    return Node(scope, section, path, false) != nullptr;
  }

  // Callers hold the lock.
  HRESULT Write(int scope) {
    std::string path = FilePath(scope);
    if (m_folder.empty() || !MakeFolders(m_folder)) return E_FAIL;
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    // Document loads the file if nothing has yet, so writing an untouched scope puts back its
    // contents instead of an empty document.
    std::string text = Json::writeString(builder, Document(scope)) + "\n";
    if (winplat::ReplaceFileContents(path, text, 0600) != 0) {
      Log(L"settings not written: " + winplat::Utf8ToWide(path));
      return E_FAIL;
    }
    m_dirty[scope] = false;
    return S_OK;
  }

 private:
  // With create, anything at the wanted place that is not an object is replaced by an empty one;
  // without it, the answer is then null.
  static Json::Value* Child(Json::Value& map, const std::string& name, bool create) {
    if (!map.isObject()) {
      if (!create) return nullptr;
      map = Json::Value(Json::objectValue);
    }
    if (map.isMember(name) && IsNode(map[name])) return &map[name];
    if (!create) return nullptr;
    Json::Value& node = map[name];
    node = Json::Value(Json::objectValue);
    return &node;
  }

  std::string FilePath(int scope) const { return m_folder + "/" + kScopeFiles[scope]; }

  Json::Value& Document(int scope) {
    if (!m_loaded[scope]) {
      // Loaded once per Store: later changes to the file by others are not seen, and the next
      // Write replaces them.
      m_loaded[scope] = true;
      m_documents[scope] = Load(FilePath(scope));
    }
    return m_documents[scope];
  }

  static Json::Value Empty() {
    Json::Value root(Json::objectValue);
    root["sections"] = Json::Value(Json::objectValue);
    return root;
  }

  // A damaged or foreign document is kept aside and read as empty.
  static Json::Value Load(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Empty();
    std::string text;
    char buffer[8192];
    bool tooLarge = false;
    // The last read is usually short and fails, yet gcount still holds its bytes: 10000 bytes
    // arrive as 8192 and 1808, and the next count of 0 ends the loop.
    while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
      text.append(buffer, static_cast<size_t>(file.gcount()));
      if (text.size() > kMaxSettingsBytes) {
        tooLarge = true;
        break;
      }
    }
    Json::Value root;
    std::string errors;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["stackLimit"] = 200;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    bool parsed = false;
    try {
      parsed = !tooLarge && reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const std::exception&) {
      parsed = false;  // the reader throws past its nesting limit
    }
    if (parsed && root.isObject() && root["sections"].isObject()) return root;
    std::string aside = path + ".damaged";
    rename(path.c_str(), aside.c_str());
    Log(L"settings file unreadable, kept aside as " + winplat::Utf8ToWide(aside));
    return Empty();
  }

  std::string m_folder;
  Json::Value m_documents[2];
  bool m_loaded[2] = {false, false};
  bool m_dirty[2] = {false, false};
};

// A key stores where its node is, not a pointer to it, and looks the node up again for each
// operation. Another key may therefore delete the node between calls; the next use through Self
// makes an empty one. The shared Store outlives the service object while a key is still held.
class CRegistryKey : public com::TComObject<CRegistryKey, IZentRegistryKey> {
 public:
  CRegistryKey(std::shared_ptr<Store> store, int scope, std::string section,
               std::vector<std::string> path)
      : m_store(std::move(store)),
        m_scope(scope),
        m_section(std::move(section)),
        m_path(std::move(path)) {}

  HRESULT OpenKey(const char* name, BOOL create, IZentRegistryKey** key) override {
    if (!key) return E_POINTER;
    *key = nullptr;
    if (!name || !*name) return E_INVALIDARG;
    std::vector<std::string> child = m_path;
    child.push_back(name);
    {
      std::lock_guard<std::mutex> guard(m_store->lock);
      // Looked up first so that opening an existing key does not mark the scope dirty.
      if (!m_store->HasNode(m_scope, m_section, child)) {
        if (!create) return kNotFound;
        if (!m_store->Node(m_scope, m_section, child, true)) return E_FAIL;
        m_store->MarkDirty(m_scope);
      }
    }
    *key = new CRegistryKey(m_store, m_scope, m_section, child);
    return S_OK;
  }
  BOOL HasKey(const char* name) override {
    if (!name) return FALSE;
    std::vector<std::string> child = m_path;
    child.push_back(name);
    std::lock_guard<std::mutex> guard(m_store->lock);
    return m_store->Node(m_scope, m_section, child, false) ? TRUE : FALSE;
  }
  HRESULT DeleteKey(const char* name) override {
    if (!name) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_store->lock);
    Json::Value* node = Self();
    if (!node || !(*node)["keys"].isObject() || !(*node)["keys"].isMember(name)) return kNotFound;
    (*node)["keys"].removeMember(name);
    m_store->MarkDirty(m_scope);
    return S_OK;
  }

  BOOL HasValue(const char* name) override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    return Value(name) ? TRUE : FALSE;
  }
  HRESULT GetDWord(const char* name, DWORD* value) override {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_store->lock);
    const Json::Value* v = Value(name);
    if (!v) return kNotFound;
    // Negative numbers and numbers above 4294967295 count as another kind.
    if (!v->isUInt()) return DISP_E_TYPEMISMATCH;
    *value = v->asUInt();
    return S_OK;
  }
  HRESULT SetDWord(const char* name, DWORD value) override {
    return Set(name, Json::Value(Json::UInt(value)));
  }
  HRESULT GetString(const char* name, BSTR* value) override {
    if (!value) return E_POINTER;
    std::lock_guard<std::mutex> guard(m_store->lock);
    const Json::Value* v = Value(name);
    if (!v) return kNotFound;
    if (!v->isString()) return DISP_E_TYPEMISMATCH;
    // The BSTR is allocated with this text's length and belongs to the caller, who frees it with
    // SysFreeString.
    std::wstring text = winplat::Utf8ToWide(v->asString());
    *value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return S_OK;
  }
  HRESULT SetString(const char* name, const wchar_t* value) override {
    return Set(name, Json::Value(winplat::WideToUtf8(value ? value : L"")));
  }
  HRESULT GetStringArray(const char* name, IZentArray** value) override {
    if (!value) return E_POINTER;
    *value = nullptr;
    std::vector<std::wstring> items;
    {
      std::lock_guard<std::mutex> guard(m_store->lock);
      const Json::Value* v = Value(name);
      if (!v) return kNotFound;
      if (!v->isArray()) return DISP_E_TYPEMISMATCH;
      for (const Json::Value& item : *v) {
        // One item of another kind fails the call before a list is created, so no partial list
        // comes back.
        if (!item.isString()) return DISP_E_TYPEMISMATCH;
        items.push_back(winplat::Utf8ToWide(item.asString()));
      }
    }
    IZentArray* list = Util::Data::CreateZentArray();
    for (const std::wstring& item : items) list->AddString(item.c_str());
    *value = list;
    return S_OK;
  }
  HRESULT SetStringArray(const char* name, IZentArray* value) override {
    if (!value) return E_POINTER;
    // The array is completed before Set takes the lock, so a bad item leaves the stored value
    // unchanged and the caller's list is not called under the lock.
    Json::Value array(Json::arrayValue);
    for (ULONG i = 0; i < value->GetCount(); ++i) {
      BSTR item = nullptr;
      if (value->GetString(i, &item) != S_OK) return E_INVALIDARG;
      array.append(winplat::WideToUtf8(std::wstring(item ? item : L"", SysStringLen(item))));
      SysFreeString(item);
    }
    return Set(name, array);
  }
  HRESULT DeleteValue(const char* name) override {
    if (!name) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_store->lock);
    Json::Value* node = Self();
    if (!node || !(*node)["values"].isObject() || !(*node)["values"].isMember(name))
      return kNotFound;
    (*node)["values"].removeMember(name);
    m_store->MarkDirty(m_scope);
    return S_OK;
  }
  HRESULT Flush() override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    return m_store->Write(m_scope);
  }

 protected:
  // Closing a section writes what changed in its scope.
  void FinalRelease() override {
    // Only a section key has an empty path. Releasing a child key writes nothing; its changes wait
    // for a section's release or a flush.
    if (!m_path.empty()) return;
    std::lock_guard<std::mutex> guard(m_store->lock);
    if (m_store->IsDirty(m_scope)) m_store->Write(m_scope);
  }

 private:
  // Callers hold the lock.  This key's node, made again if someone deleted it meanwhile.
  Json::Value* Self() { return m_store->Node(m_scope, m_section, m_path, true); }
  // Callers hold the lock as long as they use the result. Null for a null name or a missing value.
  const Json::Value* Value(const char* name) {
    if (!name) return nullptr;
    Json::Value* node = Self();
    if (!node || !(*node)["values"].isObject() || !(*node)["values"].isMember(name)) return nullptr;
    return &(*node)["values"][name];
  }
  HRESULT Set(const char* name, const Json::Value& value) {
    if (!name || !*name) return E_INVALIDARG;
    std::lock_guard<std::mutex> guard(m_store->lock);
    Json::Value* node = Self();
    if (!node) return E_FAIL;
    if (!(*node)["values"].isObject()) (*node)["values"] = Json::Value(Json::objectValue);
    (*node)["values"][name] = value;
    m_store->MarkDirty(m_scope);
    return S_OK;
  }

  std::shared_ptr<Store> m_store;
  int m_scope;
  std::string m_section;
  std::vector<std::string> m_path;
};

class CSettingService : public com::TComObject<CSettingService, IZentSettingService> {
 public:
  explicit CSettingService(const std::string& folder) : m_store(std::make_shared<Store>(folder)) {}

  HRESULT OpenSection(const char* name, BOOL allUsers, IZentRegistryKey** section) override {
    if (!section) return E_POINTER;
    *section = nullptr;
    if (!name || !*name) return E_INVALIDARG;
    int scope = allUsers ? 1 : 0;
    {
      std::lock_guard<std::mutex> guard(m_store->lock);
      // Makes the section in memory without marking the scope dirty, so opening alone does not
      // cause a write on release.
      if (!m_store->Node(scope, name, {}, true)) return E_FAIL;
    }
    *section = new CRegistryKey(m_store, scope, name, {});
    return S_OK;
  }
  HRESULT FlushSection(const char* name, BOOL allUsers) override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    // A scope is one document, so every section in it is written, whatever the name.
    return m_store->Write(allUsers ? 1 : 0);
  }
  HRESULT Save() override {
    std::lock_guard<std::mutex> guard(m_store->lock);
    HRESULT user = m_store->Write(0);
    HRESULT all = m_store->Write(1);
    // Both writes are tried; if both fail, the user scope's error is returned.
    return FAILED(user) ? user : all;
  }

 private:
  std::shared_ptr<Store> m_store;
};

}  // namespace

namespace ZentSettings {

IZentSettingService* CreateSettingService(const std::string& folder) {
  return new CSettingService(folder);
}

std::string DefaultFolder() {
  std::string appData = winplat::SpecialFolder(CSIDL_APPDATA);
  // With an empty folder Write answers E_FAIL, so settings then last only as long as the Store.
  return appData.empty() ? std::string() : appData + "/Zenvoro/TavlenDesk";
}

}  // namespace ZentSettings
