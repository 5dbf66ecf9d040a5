// The main of every test program (cmake/TavlenTargets.cmake, tavlen_tests).  A test program holds
// all the test files of one folder; CTest runs it once per file with --tavlen-file=<file name>,
// which runs only the tests written in that file.  An explicit filter (--gtest_filter or
// GTEST_FILTER) wins over it, so that a death test's child, which the framework starts with the
// filter of its one test, and a developer's own filter run what they name.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

constexpr const char kFileFlag[] = "--tavlen-file=";

std::string BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// "Suite.Name:Suite.Other" for every test written in the named file; empty if there is none.
std::string FilterForFile(const std::string& file) {
  std::string filter;
  const testing::UnitTest& all = *testing::UnitTest::GetInstance();
  for (int s = 0; s < all.total_test_suite_count(); ++s) {
    const testing::TestSuite& suite = *all.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const testing::TestInfo& test = *suite.GetTestInfo(t);
      if (BaseName(test.file()) != file) continue;
      if (!filter.empty()) filter += ':';
      filter += std::string(test.test_suite_name()) + '.' + test.name();
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  bool ownFilter = std::getenv("GTEST_FILTER") != nullptr;
  int kept = 0;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strncmp(argv[i], kFileFlag, sizeof kFileFlag - 1) == 0) {
      file = argv[i] + sizeof kFileFlag - 1;
      continue;
    }
    if (std::strncmp(argv[i], "--gtest_filter=", 15) == 0) ownFilter = true;
    argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  testing::InitGoogleTest(&argc, argv);
  if (!file.empty() && !ownFilter) {
    const std::string filter = FilterForFile(file);
    if (filter.empty()) {
      std::fprintf(stderr, "no test of this program is written in %s\n", file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
