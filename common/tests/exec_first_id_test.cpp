// The first executable of a process is number 1; the next one is 2.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "common/Executable.h"

namespace {

class Plain : public VurUrar::CDiskExecutable {
 public:
  Plain() : CDiskExecutable(L"plain") {}
};

TEST(ExecutableIds, FirstOfTheProcessIsOneAndTheNextFollows) {
  auto a = boost::make_shared<Plain>();
  auto b = boost::make_shared<Plain>();
  EXPECT_EQ(1u, a->GetUniqueID());
  EXPECT_EQ(1u, a->GetLastUniqueID());
  EXPECT_EQ(1u, a->GetIndex());
  EXPECT_EQ(2u, b->GetUniqueID());
}

}  // namespace
