// The Debian package: built with CPack from this build, unpacked into a temporary root, checked
// for every file the build made, their modes, and the maintainer scripts; the unpacked helper
// runs from there.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>

#include "SetupTestSupport.h"

namespace {

using setuptest::ReadFile;

std::string Shell(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  *status = pclose(pipe);
  return out;
}

bool Have(const char* tool) {
  int status = 0;
  Shell(std::string("command -v ") + tool, &status);
  return status == 0;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("cpack") || !Have("dpkg-deb")) GTEST_SKIP() << "cpack and dpkg-deb are needed";
    build_ = std::getenv("TAVLEN_TEST_BINARY_DIR") ? std::getenv("TAVLEN_TEST_BINARY_DIR") : "";
    ASSERT_FALSE(build_.empty());
    build_ = build_.substr(0, build_.rfind("/setup"));
    work_ = setuptest::MakeTempFolder("package");
  }
  void TearDown() override {
    if (!work_.empty()) {
      int status = 0;
      Shell("rm -rf '" + work_ + "'", &status);
    }
  }
  std::string build_, work_;
};

TEST_F(PackageTest, ThePackageHoldsTheBuiltFilesAndScriptsWithTheirModes) {
  int status = 0;
  // Stripped and not compressed: the test checks contents, and the sanitizer build's files are
  // large.
  std::string out = Shell("cd '" + work_ + "' && cpack -G DEB --config '" + build_ +
                              "/CPackConfig.cmake' -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D "
                              "CPACK_STRIP_FILES=TRUE -B '" +
                              work_ + "/out'",
                          &status);
  ASSERT_EQ(0, status) << out;
  std::string deb = Shell("ls '" + work_ + "'/out/tavlen-desk_*_amd64.deb", &status);
  ASSERT_EQ(0, status) << deb;
  deb = deb.substr(0, deb.find('\n'));
  std::string root = work_ + "/root", control = work_ + "/control";
  out = Shell(
      "dpkg-deb -x '" + deb + "' '" + root + "' && dpkg-deb -e '" + deb + "' '" + control + "'",
      &status);
  ASSERT_EQ(0, status) << out;

  // Every packaged file of this build, at its place with its mode.
  std::istringstream manifest(ReadFile(build_ + "/setup/package-manifest.txt"));
  std::string line;
  int checked = 0;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    std::string path, mode, built;
    fields >> path >> mode >> built;
    struct stat st;
    if (built != "-" && stat(built.c_str(), &st) != 0) continue;  // not built here: not expected
    SCOPED_TRACE(path);
    ASSERT_EQ(0, stat((root + "/usr/" + path).c_str(), &st));
    EXPECT_EQ(std::stoi(mode, nullptr, 8), static_cast<int>(st.st_mode & 07777));
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the plug-in, its helper and its layouts at least

  // The maintainer scripts, executable, calling the helper.
  for (const char* script : {"preinst", "prerm", "postinst"}) {
    SCOPED_TRACE(script);
    struct stat st;
    ASSERT_EQ(0, stat((control + "/" + script).c_str(), &st));
    EXPECT_EQ(0755, static_cast<int>(st.st_mode & 07777));
    EXPECT_NE(std::string::npos,
              ReadFile(control + "/" + script).find("/usr/bin/tavlen-setup-helper"));
  }
  EXPECT_NE(std::string::npos,
            ReadFile(control + "/prerm").find("WaitKillProcRunning /usr/bin/tavlen_daemon"));
  EXPECT_NE(std::string::npos,
            ReadFile(control + "/postinst").find("RunAsStandardUser /usr/bin/tavlen_daemon"));
  std::string fields = ReadFile(control + "/control");
  EXPECT_NE(std::string::npos, fields.find("Package: tavlen-desk"));
  EXPECT_NE(std::string::npos, fields.find("Version: 3.0.0.688"));

  // The unpacked helper runs from the package's tree and answers like the plug-in.
  out = Shell(
      "'" + root + "/usr/bin/tavlen-setup-helper' IsFolderExist '" + root + "/usr/share/tavlen'",
      &status);
  EXPECT_EQ(0, status) << out;
  EXPECT_EQ("R0=1\n", out);
  out = Shell("'" + root + "/usr/bin/tavlen-setup-helper' NoSuchExport", &status);
  EXPECT_NE(0, status);
}

}  // namespace
