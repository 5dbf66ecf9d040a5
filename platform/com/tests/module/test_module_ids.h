#pragma once
// The class and interface that the test module serves.
#include "platform/com/unknown.h"

struct ITestCounter : IUnknown {
  virtual int Next() = 0;
};
ZENT_DECLARE_IID(ITestCounter, IUnknown, "{6F1E2A3B-4C5D-4E6F-8091-A2B3C4D5E6F7}")

#define TEST_COUNTER_CLSID "{0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9}"
