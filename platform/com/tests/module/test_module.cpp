// A module that serves one class through the exported entry points, for the loading test.
#include "platform/com/module.h"
#include "test_module_ids.h"

namespace {

class CTestCounter : public com::TComObject<CTestCounter, ITestCounter> {
 public:
  explicit CTestCounter(IUnknown* outer) : TComObject(outer) {}
  int Next() override { return ++m_value; }

 private:
  int m_value = 0;
};

const com::ModuleClass kClasses[] = {
    {TEST_COUNTER_CLSID, &com::CreateFactory<CTestCounter>},
};

}  // namespace

ZENT_EXPORT_MODULE_ENTRY_POINTS(kClasses)
