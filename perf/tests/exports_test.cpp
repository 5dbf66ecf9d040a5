// The hang monitor library as a host loads it: every plain function is found by its name.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "perf_fixture.h"

namespace {

TEST(PulseLibrary, ExportsEveryFunctionByItsPlainName) {
  // RTLD_NOW resolves the library's function symbols at load, so a missing dependency fails here
  // with dlerror's text and not at a later call.
  void* library =
      dlopen((perftest::TestBinaryFolder() + "libTavlenPulse.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  const char* names[] = {
      "ZentPerfMonGetTime",   "ZentPerfMonStartMonitor", "ZentPerfMonStopMonitor",
      "ZentPerfMonMarkBegin", "ZentPerfMonMarkEnd",      "ZentPerfMonUploadData",
      "ZentPerfSetUin",       "ZentPerfSetVersion",      "ZentPerfSetHungConfig",
      "ZentPerfSetReportUrl", "ZentPerfSetMainThreadId"};
  for (const char* name : names) EXPECT_NE(nullptr, dlsym(library, name)) << name;

  // dlsym returns an untyped pointer, so the compiler cannot check these signatures; they have to
  // be kept equal to the library's by hand.
  auto now = reinterpret_cast<int64_t (*)()>(dlsym(library, "ZentPerfMonGetTime"));
  auto start = reinterpret_cast<int32_t (*)()>(dlsym(library, "ZentPerfMonStartMonitor"));
  ASSERT_TRUE(now && start);
  int64_t first = now();
  EXPECT_GT(first, 0);
  // Two calls may fall on the same tick, so an equal reading passes and only a step back fails.
  EXPECT_GE(now(), first);
  EXPECT_EQ(1, start());
  dlclose(library);
}

}  // namespace
