// The built library as a host loads it: its C entry points are exported by name and answer as a
// module without classes does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "TavlenWire/WireModule.h"

namespace {

class WireModule : public ::testing::Test {
 protected:
  void SetUp() override {
    m_library = dlopen(TAVLEN_WIRE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, m_library) << dlerror();
  }
  void TearDown() override {
    if (m_library) dlclose(m_library);
  }
  template <typename F>
  F Entry(const char* name) {
    return reinterpret_cast<F>(dlsym(m_library, name));
  }
  void* m_library = nullptr;
};

typedef BOOL (*DllMainFn)(HINSTANCE, DWORD, void*);
typedef HRESULT (*NoArgumentFn)();
typedef HRESULT (*GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef CTavlenWireModule& (*ModuleFn)();

TEST_F(WireModule, EveryEntryPointIsExportedAndAnswersAsAModuleWithoutClasses) {
  for (const char* name : {"DllMain", "DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                           "DllUnregisterServer"})
    EXPECT_NE(nullptr, dlsym(m_library, name)) << name;

  auto dllMain = Entry<DllMainFn>("DllMain");
  ASSERT_NE(nullptr, dllMain);
  const struct {
    DWORD reason;
    BOOL answer;
  } reasons[] = {{DLL_PROCESS_ATTACH, TRUE},
                 {DLL_THREAD_ATTACH, TRUE},
                 {DLL_THREAD_DETACH, TRUE},
                 {DLL_PROCESS_DETACH, TRUE}};
  for (const auto& r : reasons)
    EXPECT_EQ(r.answer, dllMain(nullptr, r.reason, nullptr)) << r.reason;

  auto getClassObject = Entry<GetClassObjectFn>("DllGetClassObject");
  ASSERT_NE(nullptr, getClassObject);
  GUID anyClass{}, anyInterface{};
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClassObject(anyClass, anyInterface, &object));
  EXPECT_EQ(nullptr, object);

  for (const char* name : {"DllRegisterServer", "DllUnregisterServer"}) {
    auto call = Entry<NoArgumentFn>(name);
    ASSERT_NE(nullptr, call) << name;
    EXPECT_EQ(S_OK, call()) << name;
  }
}

// The library may be unloaded only while nobody holds its module.
TEST_F(WireModule, UnloadingIsAllowedOnlyWhileTheModuleIsNotLocked) {
  auto canUnload = Entry<NoArgumentFn>("DllCanUnloadNow");
  auto dllMain = Entry<DllMainFn>("DllMain");
  ASSERT_NE(nullptr, canUnload);
  ASSERT_NE(nullptr, dllMain);
  ASSERT_TRUE(dllMain(nullptr, DLL_PROCESS_ATTACH, nullptr));
  // The module object of the loaded library (its exported accessor, by its linker name), not one
  // of this program.
  auto instance = Entry<ModuleFn>("_ZN17CTavlenWireModule8InstanceEv");
  ASSERT_NE(nullptr, instance);
  CTavlenWireModule& module = instance();
  EXPECT_TRUE(module.Initialized());
  EXPECT_EQ(S_OK, canUnload());
  module.Lock();
  EXPECT_EQ(S_FALSE, canUnload());
  module.Unlock();
  EXPECT_EQ(S_OK, canUnload());
}

}  // namespace
