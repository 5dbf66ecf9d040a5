// The three overlay identifiers: refusal outside the file manager, membership by the cached
// state, the icon file and priority, and the class factories of the library.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "shell/overlay/FileStateDBMng.h"
#include "shell/overlay/OverlayIcons.h"
#include "platform/win/error_codes.h"
#include "platform/win/registry.h"
#include "state_db_env.h"

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object);
extern "C" HRESULT DllRegisterServer();
extern "C" HRESULT DllUnregisterServer();

using namespace VurUrar::ShellExt;
using shelltest::Wide;

namespace {

// Goes through the exported class factory, the way a host loads the library, so the factories are
// tested along with the objects. The result carries one reference that the caller must release,
// and it is null when the library refuses the class id.
IShellIconOverlayIdentifier* Create(const char* clsid) {
  GUID id;
  EXPECT_TRUE(com::IdFromText(clsid, &id));
  IClassFactory* factory = nullptr;
  if (DllGetClassObject(id, IID_IClassFactory, reinterpret_cast<void**>(&factory)) != S_OK)
    return nullptr;
  // Starts as null, so a CreateInstance that writes nothing shows up as a null result in the
  // callers' ASSERT_TRUE.
  IShellIconOverlayIdentifier* object = nullptr;
  factory->CreateInstance(nullptr, __uuidof(IShellIconOverlayIdentifier),
                          reinterpret_cast<void**>(&object));
  factory->Release();
  return object;
}

// The order matters: the membership test creates ids[0], ids[1] and ids[2] from this array and
// matches them to the syncing, complete and error columns of its table.
const char* const kClasses[] = {TAVLEN_CLSID_OVERLAY_SYNCING, TAVLEN_CLSID_OVERLAY_COMPLETE,
                                TAVLEN_CLSID_OVERLAY_ERROR};

// With the variable unset, the program running the test does not count as the file manager, so all
// three methods must answer E_NOTIMPL for each class.
TEST(OverlayIdentifier, OutsideTheFileManagerEveryCallIsRefusedAndNoCacheIsMade) {
  unsetenv("TAVLEN_FILE_MANAGER");  // "nautilus": not this program
  for (const char* clsid : kClasses) {
    IShellIconOverlayIdentifier* id = Create(clsid);
    ASSERT_TRUE(id);
    wchar_t icon[260];
    int index = 0, priority = 0;
    DWORD flags = 0;
    EXPECT_EQ(id->IsMemberOf(L"/tmp", 0), E_NOTIMPL);
    EXPECT_EQ(id->GetOverlayInfo(icon, 260, &index, &flags), E_NOTIMPL);
    EXPECT_EQ(id->GetPriority(&priority), E_NOTIMPL);
    id->Release();
  }
  // Checked after the objects were created, asked and released, so none of these steps may have
  // made the cache.
  EXPECT_EQ(CFileStateDBMng::GetSingletonPtr(), nullptr);
  // A well-formed id that is not in kClasses: the library must answer with the COM error for an
  // unknown class.
  GUID other;
  com::IdFromText("{81539FE6-33C7-4CE7-90C7-1C7B8F2F2D40}", &other);
  void* factory = nullptr;
  EXPECT_EQ(DllGetClassObject(other, IID_IClassFactory, &factory), CLASS_E_CLASSNOTAVAILABLE);
}

TEST(OverlayIdentifier, EachItemIsAMemberOfTheClassOfItsStateOnly) {
  shelltest::TempHome home;
  const std::string sync = home.root + "/box", db = sync + "/.kalder/9/.kalder/";
  // The rows set up one case per state. "done.txt" and "dir" stand in the baseline alone and count
  // as complete, while state 20 makes "busy.txt" syncing and 50 makes "bad.txt" an error.
  // "none.txt" is on the disk but in neither database, so no class may claim it.
  shelltest::WriteStateDb(db, {"done.txt", "dir"}, {{"busy.txt", 20}, {"bad.txt", 50}});
  for (const char* n : {"done.txt", "busy.txt", "bad.txt", "none.txt"})
    shelltest::Touch(sync + "/" + n);
  std::filesystem::create_directories(sync + "/dir");
  CFileStateDBMng::Hooks hooks;
  // The two lists run in parallel: the database folder goes into the first and its sync folder
  // into the second at the same index. The lambda holds db and sync by reference, so both must
  // outlive the cache; being declared before it, they do.
  hooks.enumSyncPaths = [&](std::vector<std::wstring>& d, std::vector<std::wstring>& s) {
    d.push_back(Wide(db));
    s.push_back(Wide(sync));
    return 1;
  };
  hooks.notifierName = L"overlay-identifier-test";
  CFileStateDBMng cache(hooks);  // the process's cache: the objects use it
  // Has to come before the first IsMemberOf, because the answers below depend on the rows written
  // above.
  cache.PollOnce();
  // The objects answer only inside the program named by the variable, so the test names its own
  // executable, read from the link that Linux keeps for the running process.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  setenv("TAVLEN_FILE_MANAGER", self.c_str(), 1);
  setenv("TAVLEN_INSTALL_PREFIX", "/opt/tavlen", 1);

  IShellIconOverlayIdentifier* ids[3];
  // The assertion is fatal, so a class that could not be created ends the test before the null
  // pointer is used.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ids[i] = Create(kClasses[i]));
  const struct {
    const char* name;
    HRESULT syncing, complete, error;
  } cases[] = {
      {"busy.txt", S_OK, S_FALSE, S_FALSE},
      {"done.txt", S_FALSE, S_OK, S_FALSE},
      {"bad.txt", S_FALSE, S_FALSE, S_OK},
      {"dir", S_FALSE, S_OK, S_FALSE},  // folders like files
      {"none.txt", S_FALSE, S_FALSE, S_FALSE},
  };
  for (const auto& c : cases) {
    const std::wstring path = Wide(sync + "/" + c.name);
    EXPECT_EQ(ids[0]->IsMemberOf(path.c_str(), 0), c.syncing) << c.name;
    EXPECT_EQ(ids[1]->IsMemberOf(path.c_str(), 0), c.complete) << c.name;
    EXPECT_EQ(ids[2]->IsMemberOf(path.c_str(), 0), c.error) << c.name;
  }
  wchar_t icon[260] = {0};
  // Starts at a value other than the expected 0, so the check below proves that the call wrote it.
  int priority = 7;
  // The index and flags pointers are null here: a caller that wants only the icon file must still
  // get S_OK.
  EXPECT_EQ(ids[1]->GetOverlayInfo(icon, 260, nullptr, nullptr), S_OK);
  EXPECT_EQ(std::wstring(L"/opt/tavlen/share/tavlen/overlay-icons/SyncComplete.svg"), icon)
      << shelltest::Narrow(icon);
  EXPECT_EQ(ids[1]->GetPriority(&priority), S_OK);
  EXPECT_EQ(priority, 0);
  for (auto* id : ids) id->Release();
  // The environment belongs to the whole process, so values left behind would reach the tests that
  // run later.
  unsetenv("TAVLEN_FILE_MANAGER");
  unsetenv("TAVLEN_INSTALL_PREFIX");
}

// The default text of a key; "<none>" when the key does not open.
std::wstring DefaultOf(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return L"<none>";
  wchar_t text[300] = {0};
  // Holds back one character of the zeroed buffer, so at most 299 of the 300 are filled and the
  // text stays terminated.
  DWORD size = sizeof(text) - sizeof(wchar_t), type = 0;
  RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
  RegCloseKey(key);
  return text;
}

// The temporary home comes first because it points the registry at throwaway files; registration
// then writes its machine-wide keys there.
TEST(OverlayIdentifier, RegistrationWritesTheClassesAndTheirIdentifierKeys) {
  shelltest::TempHome home;
  const std::wstring parent =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers";
  ASSERT_EQ(DllRegisterServer(), S_OK);
  const struct {
    const wchar_t* name;
    const char* clsid;
  } cases[] = {{L"DiskIconOverlayComplete", TAVLEN_CLSID_OVERLAY_COMPLETE},
               {L"DiskIconOverlayError", TAVLEN_CLSID_OVERLAY_ERROR},
               {L"DiskIconOverlaySyncing", TAVLEN_CLSID_OVERLAY_SYNCING}};
  for (const auto& c : cases) {
    const std::wstring clsid = Wide(c.clsid);
    // The blanks belong to the key name itself, between the last backslash and the class name.
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, parent + L"\\   " + c.name), clsid) << "three blanks";
    // CurVer leads from the version-independent name to the numbered one, for example from
    // "OverlayIcon.DiskIconOverlayError" to "OverlayIcon.DiskIconOverlayError.1".
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, std::wstring(L"OverlayIcon.") + c.name + L"\\CurVer"),
              std::wstring(L"OverlayIcon.") + c.name + L".1");
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid), std::wstring(c.name) + L" Class");
    EXPECT_NE(DefaultOf(HKEY_CLASSES_ROOT, L"CLSID\\" + clsid + L"\\InprocServer32").find(L"/"),
              std::wstring::npos);
  }
  ASSERT_EQ(DllUnregisterServer(), S_OK);
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, parent + L"\\   " + c.name), L"<none>");
    EXPECT_EQ(DefaultOf(HKEY_CLASSES_ROOT, L"CLSID\\" + Wide(c.clsid)), L"<none>");
  }
  EXPECT_EQ(DefaultOf(HKEY_LOCAL_MACHINE, parent), L"") << "the parent key stays";
}

}  // namespace
