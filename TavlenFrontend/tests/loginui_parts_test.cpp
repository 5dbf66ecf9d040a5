// The sign-in windows' parts: the library's object map and entry points, the protected password
// box, account pictures, the login hang monitor and the messenger QR sign-in.
#include <dlfcn.h>
#include <sys/stat.h>

#include <clocale>

#include <filesystem>
#include <fstream>

#include "LoginUiTestSupport.h"
#include "TavlenFrontend/CommonCtrls/DiskPathCtrl.h"
#include "TavlenFrontend/helpers/TkImageMask.h"
#include "TavlenFrontend/loginui/AvatarDownload.h"
#include "TavlenFrontend/loginui/AvatarLogin.h"
#include "TavlenFrontend/loginui/FrontendModule.h"
#include "TavlenFrontend/loginui/LoginHangMonitor.h"
#include "TavlenFrontend/loginui/PwdSafeEdit.h"
#include "TavlenFrontend/loginui/QRCLogin.h"
#include "platform/com/registry.h"
#include "platform/gatewise/Vaultedit.h"
#include "platform/veld/VeldEvents.h"
#include "platform/veld/VeldNode.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"
#include "platform/zentcommon/ZentCore.h"
#include "platform/zentcommon/ZentSettings.h"
#include "platform/zentcommon/ZentText.h"

namespace {

using frontendtest::RunOnUiLoop;
using loginuitest::RunSteps;
using loginuitest::Step;
using namespace VurUrar::GUI;

// Base for the tests of the separate parts. It mounts the theme so that layouts and strings can be
// found, and its helpers turn ids, pictures and settings into values that are easy to compare.
class LoginPartsTest : public frontendtest::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    loginuitest::MountTheme();
  }
  static CLSID Id(const char* text) {
    CLSID id{};
    // Malformed text is recorded as a failure here, at the id itself, without stopping the caller.
    EXPECT_TRUE(com::IdFromText(text, &id));
    return id;
  }
  static std::wstring Str(IVeldElement* e) { return Text(e); }
  static std::wstring ImageOf(IVeldImage* image) {
    // The control hands out a BSTR that the caller must free, so the text is copied into a
    // std::wstring first.
    BSTR text = nullptr;
    image->GetImage(&text);
    std::wstring s = veld::TextOf(text);
    SysFreeString(text);
    return s;
  }
  static void SetPlatformSetting(const char* name, const wchar_t* value) {
    CZentComPtr<IZentSettingService> settings;
    Util::Core::GetService(__uuidof(IZentSettingService), &settings);
    ASSERT_TRUE(settings);
    CZentComPtr<IZentRegistryKey> section;
    ASSERT_EQ(S_OK, settings->OpenSection("platform", FALSE, &section));
    // A null value deletes the entry instead of storing an empty text, so a test can put a setting
    // back to not being set at all.
    if (value)
      section->SetString(name, value);
    else
      section->DeleteValue(name);
  }
};

// ---- the object map and the exported entry points

TEST_F(LoginPartsTest, TheObjectMapAnswersTheFirstRowOfAnIdAndNothingForAnUnknownOne) {
  // The expected rows are checked by position as well as by name, so inserting or reordering a row
  // in the map makes this test fail.
  size_t count = 0;
  const ObjectMapEntry* map = FrontendObjectMap(&count);
  ASSERT_EQ(18u, count);
  EXPECT_STREQ("CDiskTreeCtrl", map[0].className);
  EXPECT_STREQ("CDiskPathCtrl", map[12].className);
  EXPECT_STREQ("CAFPwdSafeEdit", map[14].className);
  EXPECT_STREQ("CTkMessageBox", map[17].className);
  RunOnUiLoop([&] {
    // Two requests for the path bar's id both give a factory of the path bar.
    for (int i = 0; i < 2; ++i) {
      CZentComPtr<IClassFactory> factory;
      ASSERT_EQ(S_OK, DllGetClassObject(Id("{166562AF-023E-4ace-9137-49EE05290C22}"),
                                        __uuidof(IClassFactory),
                                        reinterpret_cast<void**>(&factory)));
      CZentComPtr<IDiskPathCtrl> bar;
      // Asking the new object for IDiskPathCtrl shows that the factory makes a path bar and not
      // merely that some factory exists.
      EXPECT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(IDiskPathCtrl),
                                              reinterpret_cast<void**>(&bar)));
      EXPECT_TRUE(bar);
    }
    // Starts as a non-null value, so the null check below proves that the failed call cleared the
    // output.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
              DllGetClassObject(Id("{11111111-2222-3333-4444-555555555555}"),
                                __uuidof(IClassFactory), &object));
    EXPECT_EQ(nullptr, object);
  });
  // The module path is an argument, so the rows can be checked without a library at that place;
  // nothing is loaded or registered here.
  const auto rows = FrontendRegistrationRows("/x/libTavlenFrontend.so");
  ASSERT_EQ(18u, rows.size());
  EXPECT_EQ("CListViewCompleteHeader Object", rows[2].friendlyName);
  // The second half of this name is CListViewComp and not the whole class name, so it cannot be
  // built by repeating the class name as for CDiskTreeCtrl.
  EXPECT_EQ("CListViewCompleteHeader.CListViewComp.1", rows[2].row.progId);
  EXPECT_EQ("{A8AD2495-385A-4173-9C08-BFE5FACDFE5A}", rows[2].appId);
  EXPECT_EQ("/x/libTavlenFrontend.so", rows[17].row.modulePath);
}

TEST_F(LoginPartsTest, TheSharedLibraryExportsItsClassObjectsAndMayUnloadOnceTheyAreReleased) {
  // The test needs the directory of the built library from the environment and fails at once
  // without it.
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  ASSERT_TRUE(dir);
  const std::string path = std::string(dir) + "/libTavlenFrontend.so";
  // RTLD_NOW resolves all function symbols at the load, so an undefined one fails here with a
  // message from dlerror. RTLD_LOCAL keeps the library's symbols out of the lookups of modules
  // loaded later.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  auto getClassObject =
      reinterpret_cast<PfnDllGetClassObject>(dlsym(module, "DllGetClassObject"));
  auto canUnloadNow = reinterpret_cast<PfnDllCanUnloadNow>(dlsym(module, "DllCanUnloadNow"));
  ASSERT_TRUE(getClassObject && canUnloadNow);
  EXPECT_EQ(S_OK, canUnloadNow());
  // A plain pointer, so that the one Release falls exactly between the two answers: S_FALSE while
  // the factory is held and S_OK once it is gone.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, getClassObject(Id("{166562AF-023E-4ace-9137-49EE05290C22}"),
                                 __uuidof(IClassFactory), reinterpret_cast<void**>(&factory)));
  EXPECT_EQ(S_FALSE, canUnloadNow());
  factory->Release();
  EXPECT_EQ(S_OK, canUnloadNow());
  void* none = nullptr;
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE,
            getClassObject(Id("{22222222-2222-3333-4444-555555555555}"), __uuidof(IClassFactory),
                           &none));
  // The library is closed only after the factory has been released, because the factory's code
  // lies in the library.
  dlclose(module);
}

// A host that loads the library finds its DllMain by name as it finds the other four entry
// points; it starts the library's own module object (not this program's copy) at the load and
// stops it at the unload.
TEST_F(LoginPartsTest, TheSharedLibraryExportsDllMainWhichStartsItsModule) {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  ASSERT_TRUE(dir);
  const std::string path = std::string(dir) + "/libTavlenFrontend.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  for (const char* name : {"DllMain", "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                           "DllUnregisterServer"})
    EXPECT_NE(nullptr, dlsym(module, name)) << name;
  typedef BOOL (*DllMainFn)(HINSTANCE, DWORD, void*);
  auto dllMain = reinterpret_cast<DllMainFn>(dlsym(module, "DllMain"));
  ASSERT_TRUE(dllMain);
  // dlopen does not call DllMain, so the test calls it as a Windows loader would. The two thread
  // reasons must succeed as well and leave the module started.
  for (DWORD reason : {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH})
    EXPECT_EQ(TRUE, dllMain(nullptr, reason, nullptr)) << reason;
  // The library's module object, through its exported accessor by its linker name.
  typedef CTavlenFrontendModule& (*ModuleFn)();
  // The mangled form of VurUrar::GUI::CTavlenFrontendModule::Instance(). It has to change with any
  // rename of the namespaces, the class or the method, or dlsym finds nothing.
  const char kInstance[] = "_ZN7VurUrar3GUI21CTavlenFrontendModule8InstanceEv";
  auto instance = reinterpret_cast<ModuleFn>(dlsym(module, kInstance));
  ASSERT_TRUE(instance);
  CTavlenFrontendModule& loaded = instance();
  // Both this program and the library contain the class. Without this check the lines below could
  // be looking at the program's own object, which the DllMain calls do not concern.
  EXPECT_NE(&CTavlenFrontendModule::Instance(), &loaded) << "the library's own module object";
  EXPECT_TRUE(loaded.Initialized());
  // The reference loaded points into the library, so the stopped state is read before dlclose.
  EXPECT_EQ(TRUE, dllMain(nullptr, DLL_PROCESS_DETACH, nullptr));
  EXPECT_FALSE(loaded.Initialized());
  dlclose(module);
}

// Mend: the list's four classes had no factory (their ids answered "class not available") and
// the library exported neither registration entry point.
TEST_F(LoginPartsTest, EveryRowOfTheMapHasAClassObjectInTheSharedLibrary) {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  ASSERT_TRUE(dir);
  const std::string path = std::string(dir) + "/libTavlenFrontend.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  auto getClassObject =
      reinterpret_cast<PfnDllGetClassObject>(dlsym(module, "DllGetClassObject"));
  ASSERT_TRUE(getClassObject);
  size_t count = 0;
  // The ids come from this program's copy of the map, but the factories are asked of the loaded
  // library. A row without a factory is therefore reported under its class name.
  const ObjectMapEntry* map = FrontendObjectMap(&count);
  for (size_t i = 0; i < count; ++i) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(S_OK, getClassObject(Id(map[i].clsid), __uuidof(IClassFactory),
                                   reinterpret_cast<void**>(&factory)))
        << map[i].className;
    // Each factory is released within its own round, so none is left when the library is closed.
    // The null test lets the loop go on after a failed row.
    if (factory) factory->Release();
  }
  dlclose(module);
}

TEST_F(LoginPartsTest, TheListsPartsAreMadeByClassIdAndBuildThemselvesWhenPlaced) {
  const char* const ids[] = {"{154A1A80-3AE5-4220-B6D7-664026AC4A45}",
                             "{799FD4A4-18B2-4E58-AA6C-C6026213D3B3}",
                             "{D034EA1A-14E3-464D-9665-1E1B4420C4F7}",
                             "{8884C0DB-E6EB-4AC1-8E8A-083447FCF2A2}"};
  RunOnUiLoop([&] {
    // The same sequence runs for each id, and SCOPED_TRACE names the id in a failure.
    for (const char* id : ids) {
      SCOPED_TRACE(id);
      CZentComPtr<IClassFactory> factory;
      ASSERT_EQ(S_OK, DllGetClassObject(Id(id), __uuidof(IClassFactory),
                                        reinterpret_cast<void**>(&factory)));
      CZentComPtr<IVeldControl> part;
      ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, __uuidof(IVeldControl),
                                              reinterpret_cast<void**>(&part)));
      ASSERT_TRUE(part);
      // Creating the object alone builds nothing. The children appear only with OnCreate, so the
      // two checks around that call show where the tree comes from.
      EXPECT_TRUE(veld::NodeOf(part)->children().empty());
      // The layout placing the element builds the part's own tree inside it.
      EXPECT_EQ(S_OK, part->OnCreate());
      EXPECT_FALSE(veld::NodeOf(part)->children().empty());
      // Pairs with OnCreate above, before the smart pointer lets go of the part.
      part->OnDestroy();
    }
  });
}

// Registration is checked by reading the registry back through the Win32 calls. A few sample
// classes are followed from class id to program name and back, then looked up again after
// unregistration.
TEST_F(LoginPartsTest, RegistrationWritesEveryClassesKeysAndUnregistrationRemovesThem) {
  const char* dir = getenv("TAVLEN_TEST_BINARY_DIR");
  ASSERT_TRUE(dir);
  const std::string path = std::string(dir) + "/libTavlenFrontend.so";
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(module) << dlerror();
  typedef HRESULT (*Entry)();
  auto registerServer = reinterpret_cast<Entry>(dlsym(module, "DllRegisterServer"));
  auto unregisterServer = reinterpret_cast<Entry>(dlsym(module, "DllUnregisterServer"));
  ASSERT_TRUE(registerServer && unregisterServer);
  // The two marker texts keep a missing key apart from a key without the asked value. A null value
  // name reads the key's default value.
  auto read = [](const std::wstring& key, const wchar_t* value) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
      return std::wstring(L"<no key>");
    // The buffer is zeroed and the size is given in bytes, as RegQueryValueExW expects, not in
    // characters.
    wchar_t text[512] = {};
    DWORD size = sizeof text, type = 0;
    const LSTATUS rc =
        RegQueryValueExW(k, value, nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? std::wstring(text) : std::wstring(L"<no value>");
  };
  const char* const locale = setlocale(LC_ALL, nullptr);
  // Copied into a string, because a later setlocale call may overwrite the text the pointer refers
  // to. Calling setlocale with nullptr only asks for the current locale.
  const std::string localeBefore = locale ? locale : "";
  ASSERT_EQ(S_OK, registerServer());
  // Registration must leave the locale of the whole process as it found it.
  EXPECT_EQ(localeBefore, setlocale(LC_ALL, nullptr));
  const std::wstring appId = L"{A8AD2495-385A-4173-9C08-BFE5FACDFE5A}";
  EXPECT_EQ(L"TavlenFrontend", read(L"AppID\\" + appId, nullptr));
  const struct {
    std::wstring clsid, progId, name;
  } rows[] = {
      {L"{154A1A80-3AE5-4220-B6D7-664026AC4A45}", L"CListViewItem.CListViewItem",
       L"CListViewItem Object"},
      {L"{799FD4A4-18B2-4E58-AA6C-C6026213D3B3}", L"CListViewCompleteHeader.CListViewComp",
       L"CListViewCompleteHeader Object"},
      {L"{542E548D-7E30-428F-B2C8-2E96289D18F1}", L"CDiskTreeCtrl.CDiskTreeCtrl",
       L"CDiskTreeCtrl Object"},
      {L"{E04540E7-2C0A-48F6-98CE-51B5CF91BB56}", L"CTkMessageBox.CTkMessageBox",
       L"CTkMessageBox Object"},
  };
  for (const auto& r : rows) {
    const std::wstring key = L"CLSID\\" + r.clsid;
    EXPECT_EQ(r.name, read(key, nullptr));
    EXPECT_EQ(appId, read(key, L"AppID"));
    // The class key holds the name with its version, such as CDiskTreeCtrl.CDiskTreeCtrl.1, and
    // the plain name stands in a key of its own.
    EXPECT_EQ(r.progId + L".1", read(key + L"\\ProgID", nullptr));
    EXPECT_EQ(r.progId, read(key + L"\\VersionIndependentProgID", nullptr));
    EXPECT_EQ(std::wstring(path.begin(), path.end()), read(key + L"\\InprocServer32", nullptr));
    EXPECT_EQ(L"Apartment", read(key + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(appId, read(key + L"\\TypeLib", nullptr));
    // The answer for a missing value and not for a missing key: Programmable is a key that exists
    // with no default value.
    EXPECT_EQ(L"<no value>", read(key + L"\\Programmable", nullptr));
    EXPECT_EQ(r.clsid, read(r.progId + L"\\CLSID", nullptr));
    // The plain name leads to the versioned one through CurVer, and both lead back to the same
    // class id.
    EXPECT_EQ(r.progId + L".1", read(r.progId + L"\\CurVer", nullptr));
    EXPECT_EQ(r.clsid, read(r.progId + L".1\\CLSID", nullptr));
  }
  ASSERT_EQ(S_OK, unregisterServer());
  for (const auto& r : rows) {
    // The keys themselves must be gone, not only their values, so the marker for a missing key is
    // expected.
    EXPECT_EQ(L"<no key>", read(L"CLSID\\" + r.clsid, nullptr));
    EXPECT_EQ(L"<no key>", read(r.progId, nullptr));
    EXPECT_EQ(L"<no key>", read(r.progId + L".1", nullptr));
  }
  EXPECT_EQ(L"<no key>", read(L"AppID\\" + appId, nullptr));
  dlclose(module);
}

TEST_F(LoginPartsTest, MessagesAreRegisteredByNameAtLoadAndTheTablesHoldTheirValues) {
  const struct {
    UINT id;
    const wchar_t* name;
  } messages[] = {
      {g_msgForceQuit, L"WM_FORCEQUIT"},
      {g_msgNetConnStatus, L"WM_NETCONNSTATUS"},
      {g_msgProxyStatusChg, L"WM_PROXYSTATUSCHG"},
      {g_msgStartupNetStatus, L"TAVLEN_RUN_{AFCD430A-4894-4cee-9815-DB29841355A0}"},
      {g_msgTaskbarCreated, L"TaskbarCreated"},
  };
  for (const auto& m : messages) {
    // RegisterWindowMessageW returns 0 when it fails, so a non-zero id shows that the registration
    // at load worked.
    EXPECT_NE(0u, m.id) << m.name;
    // Registering the same name again gives the same id, so this compares the name behind a
    // variable without needing a way to look it up.
    EXPECT_EQ(RegisterWindowMessageW(m.name), m.id) << m.name;
  }
  EXPECT_NE(g_msgForceQuit, g_msgNetConnStatus);
  EXPECT_EQ(L"CD2D9F66-A181-46A8-AC8C-CE35E8575813__", g_runMutexPrefix.Std());
  EXPECT_EQ(9, g_invalidFileNameChars.GetLength());
  // Entries from the start, the middle and the end of the table: an entry missing or added before
  // one of them would shift it and fail the test.
  EXPECT_EQ(L"OptType_Delete", g_operationTypeNames[0].Std());
  EXPECT_EQ(L"OptType_Login", g_operationTypeNames[18].Std());
  EXPECT_EQ(L"OptType_DelClip", g_operationTypeNames[24].Std());
}

// ---- the protected password box

// Records what the module asks of its window.
struct EditWindowLog {
  // Kept as edges and not as sizes, so tests get the width from right - left and the height from
  // bottom - top.
  std::vector<RECT> moves;
  std::vector<bool> shows;
  std::vector<bool> disabled;
};
// The views are made by a factory that is given no link to the fixture, so they find the log
// through this pointer. It is null outside PwdEditTest, hence the test before each use.
EditWindowLog* g_editLog = nullptr;

// Stands in for the window the module would make for its text. It records position, visibility and
// the disabled state, and ignores focus, text and hint.
class RecordingView : public vaultedit::EditView {
 public:
  void Move(int x, int y, int w, int h) override {
    // Turns a position and a size into edges: x 28 with a width of 174 is stored as left 28 and
    // right 202.
    if (g_editLog) g_editLog->moves.push_back(RECT{x, y, x + w, y + h});
  }
  void Show(bool shown) override {
    if (g_editLog) g_editLog->shows.push_back(shown);
  }
  void SetDisabled(bool d) override {
    if (g_editLog) g_editLog->disabled.push_back(d);
  }
  void Focus() override {}
  void SetText(const std::wstring&) override {}
  void SetHint(const std::wstring&) override {}
};

class PwdEditTest : public LoginPartsTest {
 protected:
  void SetUp() override {
    LoginPartsTest::SetUp();
    // Set before the factory, so that the first calls on a new view are already recorded.
    g_editLog = &log_;
    vaultedit::SetEditViewFactory([](const VaulteditParams&, vaultedit::EditView::Events) {
      return std::unique_ptr<vaultedit::EditView>(new RecordingView);
    });
  }
  // Puts back the global hooks that tests of this class set, and clears the log pointer, because
  // log_ ends with the fixture.
  void TearDown() override {
    vaultedit::SetEditViewFactory(nullptr);
    pwdedit::SetModuleSourceForTesting(nullptr);
    pwdedit::SetCapsLockProbe(nullptr);
    g_editLog = nullptr;
    LoginPartsTest::TearDown();
  }
  // A window with a frame and the box in it, placed as the second-password window does.
  CZentComPtr<IAFPwdSafeEdit> MakeEdit(IVeldElement** root) {
    // The root goes back through the parameter because the caller has to hold it for as long as
    // the box is used, and destroys it at the end.
    Util::Veld::RawCreateVeldElementByXtml(L"platformxtml:LoginWnd.xml|Verify2ndPwdPanel", root);
    EXPECT_TRUE(*root);
    auto frame = Child<IVeldElement>(*root, L"PwdEditFrame");
    CZentComPtr<IClassFactory> factory;
    // Attach takes over the reference the function returns; an assignment would add a second one
    // that nobody releases.
    factory.Attach(CreatePwdSafeEditFactory());
    CZentComPtr<IAFPwdSafeEdit> edit;
    factory->CreateInstance(nullptr, __uuidof(IAFPwdSafeEdit), reinterpret_cast<void**>(&edit));
    // The box gets its parent, size and position before OnCreate, so the module's window is placed
    // from complete values.
    frame->AddChild(edit);
    edit->SetSize(174, 20);
    edit->SetPos(4, 4);
    edit->OnCreate();
    return edit;
  }
  static std::string Digest(IAFPwdSafeEdit* edit, HRESULT* hr = nullptr) {
    CZentComPtr<IZentBuffer> buffer;
    HRESULT result = edit->GetPwdMd5(&buffer);
    if (hr) *hr = result;
    // The word null cannot be mistaken for hex digits, so a missing buffer stays apart from one
    // that holds a digest.
    if (!buffer) return "null";
    return loginuitest::Hex(
        std::string(reinterpret_cast<const char*>(buffer->GetData()), buffer->GetLength()));
  }
  EditWindowLog log_;
};

TEST_F(PwdEditTest, TypedTextGivesItsDigestAndAnEmptyBoxANullBuffer) {
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> root;
    auto edit = MakeEdit(&root);
    int changes = 0;
    veld::CVeldEventListenerHelper<PwdEditTest> events(this);
    // Counts the change events: typing abc in one call is expected to give one event and not
    // three.
    events.AddFunction(edit, PwdEditEvent::kChanged, [&](IUnknown*, UINT, IZentData*) {
      ++changes;
      return S_OK;
    });
    // Starts as a failure, so the S_OK below must come from GetPwdMd5. An empty box is a success
    // without a buffer and not an error.
    HRESULT hr = E_FAIL;
    EXPECT_EQ("null", Digest(edit, &hr));
    EXPECT_EQ(S_OK, hr);
    // The toolkit's typing reaches the module; the element itself keeps no text.
    ASSERT_EQ(S_OK, veld::NodeOf(edit)->TypeText(L"abc"));
    EXPECT_EQ(1, changes);
    EXPECT_EQ(L"", Text(edit));
    // The MD5 of abc, so the digest covers the typed characters alone, with no terminator or
    // prefix.
    EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Digest(edit));
    int length = 0;
    EXPECT_EQ(S_OK, edit->GetPwdLen(&length));
    EXPECT_EQ(3, length);
    // A remembered password stands as ten mask characters until something is typed.
    EXPECT_EQ(S_OK, edit->SetRememberPwdChar(10));
    edit->GetPwdLen(&length);
    EXPECT_EQ(10, length);
    // Clear also removes the ten mask characters, and the digest is null again as at the start.
    EXPECT_EQ(S_OK, edit->Clear());
    EXPECT_EQ("null", Digest(edit));
    EXPECT_EQ(E_INVALIDARG, edit->GetPwdMd5(nullptr));
    // The listener refers to the local counter, so it is removed before the elements and the local
    // go away.
    events.RemoveAllListeners();
    root->Destroy();
  });
}

TEST_F(PwdEditTest, TheModulesWindowFollowsTheBoxWithinItsBoundsAndItsEnabledState) {
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> root;
    auto edit = MakeEdit(&root);
    ASSERT_FALSE(log_.moves.empty());
    // The frame is at (24,124) in the window, the box at (4,4) in the frame.
    EXPECT_EQ(28, log_.moves.back().left);
    EXPECT_EQ(128, log_.moves.back().top);
    EXPECT_EQ(174, log_.moves.back().right - log_.moves.back().left);
    edit->SetSize(900, 300);
    // The requested 900 by 300 is cut to 500 by 50, the largest size passed on to the module's
    // window.
    EXPECT_EQ(500, log_.moves.back().right - log_.moves.back().left);
    EXPECT_EQ(50, log_.moves.back().bottom - log_.moves.back().top);
    edit->SetEnabled(FALSE);
    // Disabling the box does two things to the module's window, hiding it and marking it disabled,
    // and enabling undoes both.
    EXPECT_FALSE(log_.shows.back());
    EXPECT_TRUE(log_.disabled.back());
    edit->SetEnabled(TRUE);
    EXPECT_TRUE(log_.shows.back());
    EXPECT_FALSE(log_.disabled.back());
    root->Destroy();
  });
}

TEST_F(PwdEditTest, AModuleThatFailsItsChecksIsRefusedAndEveryOperationSaysSo) {
  // A module that reads a certificate of another maker.
  pwdedit::SetModuleSourceForTesting([](IVaultedit** module) {
    // Passes nearly everything on to a working module and differs where it matters in the
    // certificate. A refusal can therefore not come from a module that simply does not work.
    struct Impostor final : IVaultedit {
      IVaultedit* real = nullptr;
      int Init(const VaulteditParams* p) override { return real->Init(p); }
      int Uninit() override { return real->Uninit(); }
      void Release() override {
        // The wrapped module is released first, since its pointer is a member of the object
        // deleted next.
        real->Release();
        delete this;
      }
      int Start() override { return real->Start(); }
      int CopyDigest(BYTE* o, int l) override { return real->CopyDigest(o, l); }
      void SetLimitLength(int l) override { real->SetLimitLength(l); }
      void SetDisabled(bool d) override { real->SetDisabled(d); }
      HWND GetEditWindow() override { return real->GetEditWindow(); }
      void TakeFocus() override { real->TakeFocus(); }
      int TranslateKey(int c, BYTE* o) override { return real->TranslateKey(c, o); }
      int TypeText(const wchar_t* t) override { return real->TypeText(t); }
      int Reserved11() override { return -1; }
      int Reserved12() override { return -1; }
      void FillPlaceholder(int c) override { real->FillPlaceholder(c); }
      void Show(bool s) override { real->Show(s); }
      void Move(int x, int y, int w, int h) override { real->Move(x, y, w, h); }
      void Clear() override { real->Clear(); }
      int GetLength() override { return real->GetLength(); }
      void SetSink(IVaulteditSink* s) override { real->SetSink(s); }
      int GetCertificate(BYTE* b, int* l) override {
        // Twelve characters are copied without a terminator, matching the length reported. The
        // call returns 0, so it is the content of the certificate that gets refused and not a
        // failed read.
        memcpy(b, "someone else", 12);
        *l = 12;
        return 0;
      }
      void SetHintText(const wchar_t* t) override { real->SetHintText(t); }
    };
    auto* impostor = new Impostor;
    // The wrapped module comes from the regular entry point, so it is the one the box would
    // otherwise use.
    VltGetModule(&impostor->real);
    *module = impostor;
    return 0;
  });
  // Both values of the setting are tried, because it changes what the box reports about itself but
  // not the refusal of the operations.
  for (DWORD panelFlag : {0u, 1u}) {
    SCOPED_TRACE(panelFlag);
    CZentComPtr<IZentSettingService> settings;
    Util::Core::GetService(__uuidof(IZentSettingService), &settings);
    CZentComPtr<IZentRegistryKey> section;
    ASSERT_EQ(S_OK, settings->OpenSection("LoginPanel", FALSE, &section));
    section->SetDWord("SetLoginPanelLoadPwdFlag", panelFlag);
    RunOnUiLoop([&] {
      CZentComPtr<IVeldElement> root;
      auto edit = MakeEdit(&root);
      // Starts at -1, which is neither of the two possible answers.
      int inUse = -1;
      edit->get_safeEditInUse(&inUse);
      // With the module refused, a flag of 1 makes the box report 0 and a flag of 0 makes it
      // report 1.
      EXPECT_EQ(panelFlag ? 0 : 1, inUse);
      CZentComPtr<IZentBuffer> digest;
      EXPECT_EQ(E_FAIL, edit->GetPwdMd5(&digest));
      EXPECT_EQ(E_FAIL, edit->Clear());
      EXPECT_EQ(E_FAIL, edit->SetRememberPwdChar(10));
      EXPECT_NE(S_OK, veld::NodeOf(edit)->TypeText(L"abc"));
      root->Destroy();
    });
    // Starts at 7, so a read that wrote nothing would show up as a failure and not pass as a
    // cleared flag.
    DWORD after = 7;
    section->GetDWord("SetLoginPanelLoadPwdFlag", &after);
    EXPECT_EQ(0u, after);  // read once, then cleared
  }
}

// Keeps every bubble tip the toolkit makes, so a test can see the ones a control showed.
class TipRecorder : public com::TComObject<TipRecorder, IClassFactory> {
 public:
  explicit TipRecorder(IClassFactory* original) : m_original(original) {}
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    // The original factory does the work and its result is returned unchanged; the recorder only
    // looks at what came out.
    HRESULT hr = m_original->CreateInstance(outer, iid, object);
    if (SUCCEEDED(hr) && *object) {
      CZentComPtr<IVeldBubbleTip> tip;
      static_cast<IUnknown*>(*object)->QueryInterface(__uuidof(IVeldBubbleTip),
                                                      reinterpret_cast<void**>(&tip));
      // Objects without the tip interface are passed through unrecorded. Recorded ones are held by
      // a reference, so a tip can still be asked about after the control has let go of it.
      if (tip) tips.push_back(tip);
    }
    return hr;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
  std::vector<CZentComPtr<IVeldBubbleTip>> tips;

 private:
  CZentComPtr<IClassFactory> m_original;
};

TEST_F(PwdEditTest, TheCapsLockTipShowsOnlyWhileTheBoxHasTheFocus) {
  // The probe reads this variable at each call, so the test can switch Caps Lock without touching
  // the keyboard state.
  bool capsLock = true;
  pwdedit::SetCapsLockProbe([&] { return capsLock; });
  CZentComPtr<IClassFactory> original;
  // The original factory is needed twice: the recorder forwards to it, and it is registered again
  // at the end.
  ASSERT_EQ(S_OK, CoGetClassObject(veld::ClsidBubbleTip(), CLSCTX_INPROC_SERVER, nullptr,
                                   __uuidof(IClassFactory), reinterpret_cast<void**>(&original)));
  CZentComPtr<TipRecorder> recorder;
  recorder.Attach(new TipRecorder(original));
  // From here on each tip made through the class id passes through the recorder, so this has to
  // come before the box is built.
  com::RegisterClassFactory(veld::ClsidBubbleTip(), recorder);
  auto shownTips = [&] {
    int shown = 0;
    // Counts the tips visible now and not the tips made so far, so it can fall back to 0 when a
    // tip closes.
    for (auto& tip : recorder->tips) shown += tip->IsTipShown() ? 1 : 0;
    return shown;
  };
  CZentComPtr<IVeldElement> root;
  CZentComPtr<IAFPwdSafeEdit> edit;
  // A tip that must not appear gives nothing to wait for, so the first step lets its condition be
  // tried six times (++turns > 5) before it looks.
  int turns = 0;
  RunSteps({
      {[&] {
         edit = MakeEdit(&root);
         CZentComPtr<IVeldStandardWin> window;
         root->QueryInterface(__uuidof(IVeldStandardWin), reinterpret_cast<void**>(&window));
         window->ShowWindow(5);
         edit->InputChar(20);  // Caps Lock while the box has no focus
       },
       [&] { return ++turns > 5; }},
      {[&] {
         EXPECT_EQ(0, shownTips());
         edit->SetFocus();  // the box gains the focus with Caps Lock on
       },
       [&] { return shownTips() == 1; }},
      {[&] {
         EXPECT_EQ(ZentLoadString(L"LoginPanel_CapslockOpen").Std(), Text(recorder->tips.back()));
         // The state changes before the key is sent, because the box asks the probe while handling
         // the key.
         capsLock = false;
         edit->InputChar(20);
       },
       [&] { return shownTips() == 0; }},
      {[&] {
         // The window is destroyed before the references are dropped, and all of it inside the
         // loop.
         root->Destroy();
         edit.Release();
         root.Release();
       },
       nullptr},
  });
  // Registrations outlive the test, so the recorder must not stay in place of the original.
  com::RegisterClassFactory(veld::ClsidBubbleTip(), original);
}

// ---- account pictures

TEST_F(LoginPartsTest, AnAccountsPictureComesOverHttpsAndItsCacheNameNeverLeavesTheFolder) {
  const CZentStringW folder = GetAvatarCacheDir();
  ASSERT_FALSE(folder.IsEmpty());
  EXPECT_EQ("https://avatar.zenvoro.com/g?b=yomo&nk=10001&s=100&t=0",
            AvatarAddress(L"10001"));
  // Characters that would begin a new query parameter are escaped, & as %26 and = as %3d, so the
  // whole text stays within nk. The dots and slashes remain as they are.
  EXPECT_EQ("https://avatar.zenvoro.com/g?b=yomo&nk=../../x%26s%3d1&s=100&t=0",
            AvatarAddress(L"../../x&s=1"));
  // The hex SHA-1 of the account's UTF-8.
  EXPECT_EQ(folder.Std() + L"/8cb2237d0679ca88db6464eac60da96345513964.png",
            AvatarFilePath(folder, L"12345", false).Std());
  const struct {
    const wchar_t* path;
    const wchar_t* masked;
  } names[] = {
      {L"/h/YomoHead/a.png", L"/h/YomoHead/a_rect.png"},
      {L"/h/a.b/c.png", L"/h/a.b/c_rect.png"},
      {L"/h/a.b/c", L"/h/a.b/c_rect"},
  };
  // The suffix goes before the extension of the last path part only. In /h/a.b/c the dot belongs
  // to a folder, so _rect is put at the very end.
  for (const auto& n : names) EXPECT_EQ(n.masked, MaskedAvatarPath(n.path).Std());

  // The account text "../../x": whatever is fetched lands inside the folder.
  std::vector<std::string> urls;
  std::vector<std::wstring> paths;
  SetAvatarFetcherForTesting([&](const std::string& url, const std::wstring& path,
                                 std::function<void(bool)> done) {
    urls.push_back(url);
    paths.push_back(path);
    std::ofstream(winplat::WideToUtf8(path)) << "not a picture";
    // The completion runs inside the request, so all the retries have happened by the time
    // Download returns.
    done(true);
    return 1;
  });
  {
    CAvatarHttpDownload download;
    download.Download(CZentStringW(winplat::Utf8ToWide(AvatarAddress(L"../../x"))),
                      AvatarFilePath(folder, L"../../x", false));
  }
  SetAvatarFetcherForTesting(nullptr);
  // One request and three retries. The fetcher reports success each time, so it is the failed
  // decoding that causes the retry.
  ASSERT_EQ(4u, urls.size());  // a file that is no picture fails, and is tried again
  const std::string inside = winplat::WideToUtf8(folder.Std()) + "/";
  // A position of 0 means that the path starts with the folder; finding it further along would not
  // do.
  for (const auto& p : paths) EXPECT_EQ(0u, winplat::WideToUtf8(p).find(inside));
  // The text ends with a slash, so the first parent_path only drops that and the second one
  // reaches the folder's parent.
  const std::filesystem::path parent = std::filesystem::path(inside).parent_path().parent_path();
  // The places one and two levels up are where the account text would have led if it had been used
  // as a path.
  EXPECT_FALSE(std::filesystem::exists(parent / "x.png"));
  EXPECT_FALSE(std::filesystem::exists(parent.parent_path() / "x.png"));
}

TEST_F(LoginPartsTest, APictureIsMadeRoundAndShownAndFailuresAreTriedFourTimesInAll) {
  const CZentStringW folder = GetAvatarCacheDir();
  Tavkit::RgbaImage red;
  red.width = red.height = 40;
  red.pixels.assign(40 * 40 * 4, 0);
  // Four bytes make a pixel. Setting the first and the fourth to 255 gives opaque red.
  for (size_t i = 0; i < red.pixels.size(); i += 4) red.pixels[i] = red.pixels[i + 3] = 255;
  RunOnUiLoop([&] {
    CZentComPtr<IVeldImage> image;
    Util::Veld::CreateObject(veld::ClsidImage(), &image);
    // The fetcher stores the completion here instead of calling it, so the test decides when a
    // request ends and with what result.
    std::function<void(bool)> pending;
    int requests = 0;
    bool writes = true;
    SetAvatarFetcherForTesting([&](const std::string&, const std::wstring& path,
                                   std::function<void(bool)> done) {
      ++requests;
      if (writes) Tavkit::GetEncoderAndSave(red, CZentStringW(path));
      pending = done;
      return 1;
    });
    const CZentStringW path = AvatarFilePath(folder, L"20002", false);
    {
      CAvatarHttpDownload download;
      download.SetImage(image);
      download.Download(L"https://avatar.zenvoro.com/g?b=yomo&nk=20002&s=100&t=0", path);
      ASSERT_TRUE(pending);
      pending(true);
      EXPECT_EQ(1, requests);
      // The image gets the rounded copy and not the fetched file, whose name lacks the _rect
      // suffix.
      EXPECT_EQ(L"OSRoot:" + MaskedAvatarPath(path).Std(), ImageOf(image));
      EXPECT_TRUE(std::filesystem::exists(winplat::WideToUtf8(MaskedAvatarPath(path).Std())));
    }
    // Four failures: the first request and three more, then nothing.
    requests = 0;
    writes = false;
    {
      CAvatarHttpDownload download;
      download.Download(L"https://avatar.zenvoro.com/g?b=yomo&nk=30003&s=100&t=0",
                        AvatarFilePath(folder, L"30003", false));
      for (int i = 0; i < 6 && pending; ++i) {
        // Moved out and cleared before the call, because a failed request starts the next one at
        // once and stores a new completion. After the fourth failure none is stored and the loop
        // ends early, although it allows six rounds.
        auto done = pending;
        pending = nullptr;
        done(false);
      }
      EXPECT_EQ(4, requests);
      EXPECT_EQ(3, download.GetRetryCount());
    }
    // A completion after its download object went changes nothing.
    requests = 0;
    {
      CAvatarHttpDownload download;
      download.Download(L"https://avatar.zenvoro.com/g?b=yomo&nk=40004&s=100&t=0",
                        AvatarFilePath(folder, L"40004", false));
    }
    // The completion is still held here although its download object has gone. Calling it must
    // neither touch that object nor start a retry, so the count stays at 1.
    ASSERT_TRUE(pending);
    pending(false);
    EXPECT_EQ(1, requests);
    // A plain-http address is never fetched.
    requests = 0;
    {
      CAvatarHttpDownload download;
      download.Download(L"http://avatar.zenvoro.com/g?b=yomo&nk=1", path);
    }
    // The address is refused before the fetcher is called, so this is not a request that failed.
    EXPECT_EQ(0, requests);
    SetAvatarFetcherForTesting(nullptr);
  });
}

TEST_F(LoginPartsTest, TheFastListShowsAtMostTwoItemsAndTakesCachedPicturesWithoutFetching) {
  const CZentStringW folder = GetAvatarCacheDir();
  Tavkit::RgbaImage grey;
  grey.width = grey.height = 8;
  grey.pixels.assign(8 * 8 * 4, 128);
  // All accounts below share the account text 50005, so this one cached file serves every item.
  ASSERT_TRUE(Tavkit::GetEncoderAndSave(grey, AvatarFilePath(folder, L"50005", true)));
  int fetches = 0;
  SetAvatarFetcherForTesting(
      [&](const std::string&, const std::wstring&, std::function<void(bool)>) {
        ++fetches;
        return 1;
      });
  RunOnUiLoop([&] {
    CZentComPtr<IVeldElement> stack;
    Util::Veld::CreateObject(veld::ClsidStackPanel(), &stack);
    const struct {
      size_t accounts;
      ULONG items;
      bool next;
    } cases[] = {{0, 0, false}, {1, 1, false}, {2, 2, false}, {3, 2, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.accounts);
      std::vector<tagYomoAccountItem> accounts;
      for (size_t i = 0; i < c.accounts; ++i)
        accounts.push_back(loginuitest::Account(static_cast<uint32_t>(i + 1), L"50005", L"N"));
      CAvatarLogin list;
      list.SetContainer(stack);
      list.SetAccounts(accounts);
      list.Build();
      // The same stack is used for all cases, so the count also shows that nothing from the case
      // before is left in it.
      EXPECT_EQ(c.items, stack->GetChildCount());
      EXPECT_FALSE(list.ShowPrevious());
      // Three accounts page once (and say there is no more), then back once.
      EXPECT_FALSE(list.ShowNext());
      // The return value tells whether another step is possible and not whether the list moved:
      // with three accounts it moves to index 1 and still answers false.
      EXPECT_EQ(c.next ? 1 : 0, list.FirstIndex());
      if (c.next) {
        EXPECT_FALSE(list.ShowPrevious());
        EXPECT_EQ(0, list.FirstIndex());
      }
    }
    EXPECT_EQ(0, fetches);  // every picture came from the cache
    CZentComPtr<IVeldElement> first;
    // The stack still holds the items of the last case, although the list that built them has
    // ended.
    stack->GetChild(0, &first);
    EXPECT_EQ(L"OSRoot:" + AvatarFilePath(folder, L"50005", true).Std(),
              ImageOf(Child<IVeldImage>(first, L"FastLoginUserAvatar")));
    // Without the cached picture the next list fetches it.
    std::filesystem::remove(winplat::WideToUtf8(AvatarFilePath(folder, L"50005", true).Std()));
    CAvatarLogin list;
    list.SetContainer(stack);
    list.SetAccounts({loginuitest::Account(1, L"50005", L"N")});
    list.Build();
    // The fetcher never completes, so one new item gives one request. It is still 0 before this
    // list, which shows that the missing file caused it.
    EXPECT_EQ(1, fetches);
  });
  SetAvatarFetcherForTesting(nullptr);
}

// ---- the login hang monitor

TEST_F(LoginPartsTest, TheHangConfigurationTakesItsReportAddressFromSettingsAndKeepsItsShape) {
  const std::string builtIn = LoginHangConfig();
  // Compared from position 0 and character by character, so the order of the members and the
  // spacing count as well as the values.
  EXPECT_EQ(0u, builtIn.find("{\"enable\": true,\"uin_reg\":\"[0-9]*[0-9]$\",\"max_report_times\":"
                             "50,\"hung_time\":3000,\"upload_interval\":2000,\"idle_interval\":"
                             "10000,\"report_url\":\"https://"));
  EXPECT_NE(std::string::npos, builtIn.find("/api/5851049/minidump/?sentry_key="));
  // The only space is the one after the enable member; another one would mean that the text had
  // been formatted differently.
  EXPECT_EQ(1, std::count(builtIn.begin(), builtIn.end(), ' '));

  SetPlatformSetting("HangReportUrl", L"https://hangs.example.net/api/5851049/minidump/");
  SetPlatformSetting("HangReportKey", L"0123456789abcdef0123456789abcdef");
  // Address and key are both in an accepted form here, so both replace the built-in ones while the
  // rest of the text stays the same.
  EXPECT_EQ(DefaultHangConfig("https://hangs.example.net/api/5851049/minidump/",
                              "0123456789abcdef0123456789abcdef"),
            LoginHangConfig());
  // Values of another form leave the built-in ones.
  SetPlatformSetting("HangReportUrl", L"http://plain.example.net/x");
  SetPlatformSetting("HangReportKey", L"NOT-A-KEY");
  // The address is not https and the key is not lower-case hex, and the result is exactly the
  // built-in text again.
  EXPECT_EQ(builtIn, LoginHangConfig());
  SetPlatformSetting("HangReportUrl", nullptr);
  SetPlatformSetting("HangReportKey", nullptr);

  // A stored configuration goes to the monitor as it is, even one that turns it off.
  VurUrar::CHungConfigDB db;
  db.SetHungConfig("{\"enable\":false}");
  CLoginHangMonitor monitor;
  monitor.Start(nullptr);
  // The monitor counts as running even with a configuration that says enable is false, because it
  // passes the text on without acting on it.
  EXPECT_TRUE(monitor.IsRunning());
  EXPECT_EQ("{\"enable\":false}", monitor.Config());
  monitor.Stop();
  // A second Stop is allowed and changes nothing.
  monitor.Stop();
  EXPECT_FALSE(monitor.IsRunning());
}

// ---- the messenger QR sign-in

class QrHost : public QRCLogin::Host {
 public:
  // The elements stand alone, without a layout or a window. The mark starts hidden, so that a test
  // can see it appear.
  QrHost() {
    Util::Veld::CreateObject(veld::ClsidImage(), &code);
    Util::Veld::CreateObject(veld::ClsidImage(), &mark);
    Util::Veld::CreateObject(veld::ClsidText(), &text);
    mark->SetHidden(TRUE);
  }
  CZentComPtr<IVeldElement> QrElement(const wchar_t* name) override {
    const std::wstring n = name;
    if (n == L"QR_CODE") return CZentComPtr<IVeldElement>(code.p());
    if (n == L"IC_SCAN_OK") return CZentComPtr<IVeldElement>(mark.p());
    if (n == L"IC_SCAN_TEXT") return CZentComPtr<IVeldElement>(text.p());
    // Asking for another name gives null, so the sign-in has only these three elements to work
    // with.
    return nullptr;
  }
  void OnQRCodeLoginResult(const CZentStringW& account, IZentSSOBuffer* ticket) override {
    results.push_back(account.Std());
    // The bytes are copied with their length, since the ticket is binary and its buffer is only
    // lent for the call.
    tickets.push_back(std::string(reinterpret_cast<const char*>(ticket->GetBuffer()),
                                  ticket->GetLength()));
  }
  CZentComPtr<IVeldImage> code, mark;
  CZentComPtr<IVeldText> text;
  std::vector<std::wstring> results;
  std::vector<std::string> tickets;
};

CZentComPtr<IZentSSOData> Record(std::function<void(IZentSSOData*)> fill) {
  CZentComPtr<IZentSSOData> r;
  // Attach takes over the reference that CreateData returns.
  r.Attach(gatewise::CreateData());
  fill(r);
  return r;
}

void Post(const QRCLogin& qr, WPARAM type, CZentComPtr<IZentSSOData> record) {
  ASSERT_TRUE(PostMessageW(qr.NotifyWindow(), gatewise::kGatewiseEventMessage, type,
                           reinterpret_cast<LPARAM>(record.p())));
  // The reference goes to the receiver only once the post has succeeded. A failed assertion
  // returns earlier, and the smart pointer then releases the record itself.
  record.Detach();
}

TEST_F(LoginPartsTest, AQrCodeIsShownFollowedConfirmedAndRenewedOnTime) {
  QrHost host;
  std::unique_ptr<QRCLogin> qr;
  std::wstring firstPicture;
  int turns = 0;
  RunSteps({
      {[&] {
         qr.reset(new QRCLogin(&host));
         ASSERT_EQ(1, qr->Init());
         HWND window = qr->NotifyWindow();
         // A second Init succeeds without making another window, so the handle read before stays
         // valid.
         ASSERT_EQ(1, qr->Init());  // one window, one platform
         EXPECT_EQ(window, qr->NotifyWindow());
         qr->StartQR();
       },
       [&] { return !ImageOf(host.code).empty(); }},
      {[&] {
         firstPicture = ImageOf(host.code);
         EXPECT_EQ(0u, firstPicture.find(L"memory:picture/"));
         // The bytes are checked for the PNG signature, so the picture behind the memory name is
         // real image data.
         EXPECT_EQ(0, veld::PictureBytes(firstPicture).compare(0, 4, "\x89PNG"));
         EXPECT_EQ(gatewise::kQrTimeoutSeconds * 1000, qr->RenewPeriod());
         Post(*qr, gatewise::kQrScanState,
              Record([](IZentSSOData* r) { r->PutDWord(L"SSO_QR_dwValidateState", 1); }));
       },
       [&] { return qr->ScanState() == 1; }},
      {[&] {
         EXPECT_FALSE(host.mark->IsHidden());
         EXPECT_EQ(ZentLoadString(L"LoginScanOKText").Std(), Text(host.text));
         // A text the sign-in would never write. If the repeated state were handled as a change,
         // it would be replaced and the next step would notice.
         host.text->SetText(L"unchanged");
         // The same state again changes nothing.
         Post(*qr, gatewise::kQrScanState,
              Record([](IZentSSOData* r) { r->PutDWord(L"SSO_QR_dwValidateState", 1); }));
         // Nothing visible happens when a state is ignored, so the condition just lets six tries
         // pass.
         turns = 0;
       },
       [&] { return ++turns > 5; }},
      {[&] {
         EXPECT_EQ(L"unchanged", Text(host.text));
         // The code runs out: timer 1000 asks for a new one, the scan state is 2 again.
         SendMessageW(qr->NotifyWindow(), WM_TIMER, QRCLogin::kRenewTimer, 0);
       },
       [&] { return ImageOf(host.code) != firstPicture; }},
      {[&] {
         EXPECT_EQ(2, qr->ScanState());
         Post(*qr, gatewise::kQrScanState,
              Record([](IZentSSOData* r) { r->PutDWord(L"SSO_QR_dwValidateState", 2); }));
         // Posted after the scan state, so when the confirmed account arrives, that state has been
         // dealt with as well.
         Post(*qr, gatewise::kQrConfirmed, Record([](IZentSSOData* r) {
                r->PutWord(L"SSO_QR_wOnlineStatus", 10);
                gatewise::PutBytes(r, L"SSO_QR_bufQRTicket", "ticket-bytes");
                r->PutString(L"SSO_QR_strAccount", L"10001");
              }));
       },
       [&] { return !host.results.empty(); }},
      {[&] {
         EXPECT_EQ(L"unchanged", Text(host.text));  // state 2 after a renewal: no change
         EXPECT_EQ(std::vector<std::wstring>{L"10001"}, host.results);
         EXPECT_EQ("ticket-bytes", host.tickets[0]);
         EXPECT_EQ(0u, qr->RenewPeriod());  // a confirmed scan stops the renewal
         // Uninit comes before the object is destroyed, both on the loop's own turn.
         qr->Uninit();
         qr.reset();
       },
       nullptr},
  });
}

TEST_F(LoginPartsTest, QrRecordsAreCheckedBeforeAnyOfTheirBytesAreUsed) {
  QrHost host;
  std::unique_ptr<QRCLogin> qr;
  // One digit more than 64. The record that carries it has a valid ticket, and the record with the
  // oversized ticket has a valid account, so each can be refused only for its one bad field.
  const std::string bigAccount(65, '1');
  // Counted only once the scan state is 1, because && stops at a false left side. The good record
  // is sent last, and four more tries give the bad ones time to have had an effect.
  int turns = 0;
  RunSteps({
      {[&] {
         qr.reset(new QRCLogin(&host));
         ASSERT_EQ(1, qr->Init());  // no code asked for: only what the test posts
         Post(*qr, gatewise::kQrNewCode, Record([](IZentSSOData* r) {
                // The largest 32-bit value. Multiplied by 1000 for the timer it would overflow,
                // and the 120 s checked below is used in its place.
                r->PutDWord(L"SSO_QR_dwTimeoutSeconds", 0xFFFFFFFF);
                gatewise::PutBytes(r, L"SSO_QR_bufQRPic", "GIF89a, not a PNG at all");
              }));
         Post(*qr, gatewise::kQrConfirmed, Record([&](IZentSSOData* r) {
                gatewise::PutBytes(r, L"SSO_QR_bufQRTicket", "t");
                r->PutString(L"SSO_QR_strAccount", winplat::Utf8ToWide(bigAccount).c_str());
              }));
         Post(*qr, gatewise::kQrConfirmed, Record([&](IZentSSOData* r) {
                // That is 65537 bytes, one more than 64 KiB.
                gatewise::PutBytes(r, L"SSO_QR_bufQRTicket", std::string((64 << 10) + 1, 't'));
                r->PutString(L"SSO_QR_strAccount", L"10001");
              }));
         // Copy data that is no record, and one that is.
         std::string junk = "GWR1\xff\xff\xff\xff";
         COPYDATASTRUCT bad{gatewise::kQrConfirmed, static_cast<DWORD>(junk.size()), &junk[0]};
         // SendMessageW returns after the window has handled the message, so junk only has to live
         // as long as this call.
         SendMessageW(qr->NotifyWindow(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&bad));
         auto good = Record([](IZentSSOData* r) { r->PutDWord(L"SSO_QR_dwValidateState", 1); });
         CZentComPtr<IZentSSOBuffer> bytes;
         bytes.Attach(gatewise::CreateBuffer());
         // The good record goes through the same path in its byte form, which shows that the junk
         // was refused for its content and not because copy data is ignored.
         good->SaveToBytes(bytes);
         COPYDATASTRUCT copy{gatewise::kQrScanState, bytes->GetLength(),
                             const_cast<BYTE*>(bytes->GetBuffer())};
         SendMessageW(qr->NotifyWindow(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
         EXPECT_EQ(2, qr->ScanState());  // handled on a later turn, not inside the send
       },
       [&] { return qr->ScanState() == 1 && ++turns > 3; }},
      {[&] {
         EXPECT_TRUE(ImageOf(host.code).empty());
         EXPECT_EQ(120000u, qr->RenewPeriod());  // an absurd time-out falls back to 120 s
         // Neither oversized confirmation reached the host, although both were posted with a known
         // event type.
         EXPECT_TRUE(host.results.empty());
         qr->Uninit();
         qr.reset();
       },
       nullptr},
  });
}

}  // namespace
