// Debug checks stop the process at the broken condition, naming it, and pass a sound one.
#include <gtest/gtest.h>

#include "platform/win/debug_check.h"

TEST(DebugCheck, AFailedCheckAbortsWithTheConditionAndItsPlace) {
  int calls = 0;
  TAVLEN_DCHECK(++calls == 1);
#if TAVLEN_DCHECK_IS_ON
  EXPECT_EQ(1, calls);
  EXPECT_DEATH(TAVLEN_DCHECK(calls == 2),
               "debug_check_test.cpp:[0-9]+: debug check failed: calls == 2");
#else
  EXPECT_EQ(0, calls);  // not evaluated
#endif
}
