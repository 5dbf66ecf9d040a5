// Classes served by a module loaded with dlopen: created by class id, unloaded once released.
#include <gtest/gtest.h>

#include "platform/com/registry.h"
#include "test_module_ids.h"

namespace {

CLSID CounterClsid() {
  CLSID id;
  EXPECT_TRUE(com::IdFromText(TEST_COUNTER_CLSID, &id));
  return id;
}

TEST(ModuleTest, AClassIsCreatedByIdFromItsModuleAndTheModuleUnloadsOnceReleased) {
  // The row names the class in lower case: lookups go by the normal text form.
  com::ClassRow row;
  row.clsid = "{0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9}";
  row.progId = "TestCounter.TestCounter.1";
  row.modulePath = TEST_MODULE_PATH;
  com::RegisterClassRows({row});
  ASSERT_FALSE(com::IsModuleLoaded(TEST_MODULE_PATH));

  ITestCounter* counter = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CounterClsid(), nullptr, CLSCTX_INPROC_SERVER,
                                   __uuidof(ITestCounter), reinterpret_cast<void**>(&counter)));
  ASSERT_NE(nullptr, counter);
  EXPECT_EQ(1, counter->Next());
  EXPECT_EQ(2, counter->Next());
  EXPECT_TRUE(com::IsModuleLoaded(TEST_MODULE_PATH));

  // While an object lives the module says it is busy and stays loaded.
  EXPECT_EQ(0, com::FreeUnusedModules());
  EXPECT_TRUE(com::IsModuleLoaded(TEST_MODULE_PATH));

  counter->Release();
  EXPECT_EQ(1, com::FreeUnusedModules());
  EXPECT_FALSE(com::IsModuleLoaded(TEST_MODULE_PATH));

  // A second creation loads it again.
  CLSID byName;
  ASSERT_EQ(S_OK, CLSIDFromProgID(L"testcounter.testcounter.1", &byName));
  IUnknown* again = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(byName, nullptr, CLSCTX_ALL, IID_IUnknown,
                                   reinterpret_cast<void**>(&again)));
  again->Release();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(com::IsModuleLoaded(TEST_MODULE_PATH));
}

TEST(ModuleTest, MissingClassesAndModulesGiveTheirErrors) {
  CLSID unknown;
  ASSERT_TRUE(com::IdFromText("{11111111-2222-3333-4444-555555555555}", &unknown));
  IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
  EXPECT_EQ(REGDB_E_CLASSNOTREG, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                  reinterpret_cast<void**>(&object)));
  EXPECT_EQ(nullptr, object);

  com::ClassRow row;
  row.clsid = "{11111111-2222-3333-4444-555555555555}";
  row.modulePath = "/nonexistent/module.so";
  com::RegisterClassRows({row});
  EXPECT_EQ(CO_E_DLLNOTFOUND, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown,
                                               reinterpret_cast<void**>(&object)));

  // The module serves only its own class.
  row.modulePath = TEST_MODULE_PATH;
  com::RegisterClassRows({row});
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown,
                                                        reinterpret_cast<void**>(&object)));
  com::UnregisterClassRow(row.clsid);
  com::FreeUnusedModules();
}

}  // namespace
