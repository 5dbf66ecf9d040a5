// The Debian package: built with CPack from this build, unpacked into a temporary root, checked
// for every file the build made, their modes, and the maintainer scripts; the unpacked programs
// run from there with the source and build trees out of reach.
#include <sys/stat.h>

#include <cstdio>
#include <sstream>
#include <vector>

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

// The package is made and unpacked once for all tests.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Have("cpack") || !Have("dpkg-deb")) return;
    const char* build = std::getenv("TAVLEN_TEST_BINARY_DIR");
    if (!build) return;
    build_ = build;
    build_ = build_.substr(0, build_.rfind("/setup"));
    work_ = setuptest::MakeTempFolder("package");
    int status = 0;
    // Stripped and not compressed: the tests check contents, and the sanitizer build's files
    // are large.
    made_ = Shell("cd '" + work_ + "' && cpack -G DEB --config '" + build_ +
                      "/CPackConfig.cmake' -D CPACK_DEBIAN_COMPRESSION_TYPE=none -D "
                      "CPACK_STRIP_FILES=TRUE -B '" + work_ + "/out'",
                  &status);
    if (status != 0) return;
    std::string deb = Shell("ls '" + work_ + "'/out/tavlen-desk_*_amd64.deb", &status);
    if (status != 0) return;
    deb = deb.substr(0, deb.find('\n'));
    deb_ = deb;
    made_ = Shell("dpkg-deb -x '" + deb + "' '" + work_ + "/root' && dpkg-deb -e '" + deb + "' '" +
                      work_ + "/control'",
                  &status);
    unpacked_ = status == 0;
  }
  static void TearDownTestSuite() {
    if (!work_.empty()) {
      int status = 0;
      Shell("rm -rf '" + work_ + "'", &status);
    }
  }
  void SetUp() override {
    if (!Have("cpack") || !Have("dpkg-deb")) GTEST_SKIP() << "cpack and dpkg-deb are needed";
    ASSERT_TRUE(unpacked_) << made_;
  }
  struct Entry {
    std::string path, mode, built;  // built: the build's file, or "-" for a data file
    std::string unpacked;           // where the package put it
  };
  // The packaged files this build made (a listed program that was not built is not expected).
  static std::vector<Entry> PackagedFiles() {
    std::vector<Entry> entries;
    std::istringstream manifest(ReadFile(build_ + "/setup/package-manifest.txt"));
    std::string line;
    while (std::getline(manifest, line)) {
      std::istringstream fields(line);
      Entry e;
      fields >> e.path >> e.mode >> e.built;
      struct stat st;
      if (e.path.empty() || (e.built != "-" && stat(e.built.c_str(), &st) != 0)) continue;
      e.unpacked = work_ + "/root" + (e.path[0] == '/' ? "" : "/usr/") + e.path;
      entries.push_back(e);
    }
    return entries;
  }
  static std::string build_, work_, made_, deb_;
  static bool unpacked_;
};
std::string PackageTest::build_, PackageTest::work_, PackageTest::made_, PackageTest::deb_;
bool PackageTest::unpacked_ = false;

TEST_F(PackageTest, ThePackageHoldsTheBuiltFilesAndScriptsWithTheirModes) {
  int status = 0;
  std::string out;
  std::string root = work_ + "/root", control = work_ + "/control";

  // Every packaged file of this build, at its place with its mode.
  int checked = 0;
  for (const Entry& e : PackagedFiles()) {
    SCOPED_TRACE(e.path);
    struct stat st;
    ASSERT_EQ(0, stat(e.unpacked.c_str(), &st));
    EXPECT_EQ(std::stoi(e.mode, nullptr, 8), static_cast<int>(st.st_mode & 07777));
    ++checked;
  }
  EXPECT_GE(checked, 3);  // the plug-in, its helper and its layouts at least

  // The maintainer scripts, executable: the installation calls the helper; a removal asks each
  // daemon to quit through its channel before anything ends it.
  for (const char* script : {"preinst", "prerm", "postinst", "postrm"}) {
    SCOPED_TRACE(script);
    struct stat st;
    ASSERT_EQ(0, stat((control + "/" + script).c_str(), &st));
    EXPECT_EQ(0755, static_cast<int>(st.st_mode & 07777));
  }
  const std::string prerm = ReadFile(control + "/prerm");
  EXPECT_NE(std::string::npos, prerm.find("tavlenctl quit"));
  EXPECT_NE(std::string::npos,
            ReadFile(control + "/postinst").find("/usr/bin/tavlen-setup-helper"));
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

  // The desktop's entries, the pinned certificate, the copyright; depends computed from what
  // the programs link, fonts with the CJK glyphs recommended.
  for (const char* file : {"/usr/share/applications/tavlendesk.desktop",
                           "/usr/share/tavlen/autostart/tavlen-desk.desktop",
                           "/usr/share/icons/hicolor/scalable/apps/tavlen-desk.svg",
                           "/usr/share/tavlen/update-signing.pem",
                           "/usr/share/doc/tavlen-desk/copyright"}) {
    struct stat st;
    EXPECT_EQ(0, stat((root + file).c_str(), &st)) << file;
  }
  EXPECT_NE(std::string::npos, ReadFile(control + "/postinst").find("/etc/xdg/autostart/tavlen-desk.desktop"));
  EXPECT_NE(std::string::npos, ReadFile(control + "/postrm").find("rm -f \"$link\""));
  EXPECT_NE(std::string::npos, fields.find("libboost-filesystem")) << fields;
  EXPECT_NE(std::string::npos, fields.find("fonts-noto-cjk")) << fields;
}

// lintian, where it is installed, finds no error in the package: among them what it finds in
// the maintainer scripts, which run as root on every machine that installs the package.
TEST_F(PackageTest, LintianFindsNoErrorInThePackage) {
  if (!Have("lintian")) GTEST_SKIP() << "lintian is not installed";
  int status = 0;
  // This package is built uncompressed for speed (above); the shipped one is compressed.
  const std::string out =
      Shell("lintian --suppress-tags uses-no-compression-for-data-tarball '" + deb_ + "'", &status);
  std::istringstream lines(out);
  std::string line, errors;
  while (std::getline(lines, line))
    if (line.rfind("E: ", 0) == 0) errors += line + "\n";
  EXPECT_EQ("", errors) << out;
}

// Everything a program reads at run time comes from its installed tree: the programs run from
// the unpacked package while the source and build trees are hidden behind empty folders.
TEST_F(PackageTest, TheInstalledTreeRunsWithTheSourceTreeOutOfReach) {
  int status = 0;
  Shell("unshare --mount true", &status);
  if (status != 0) GTEST_SKIP() << "no private mount namespace here";
  const char* source = std::getenv("TAVLEN_TEST_SOURCE_DIR");
  ASSERT_TRUE(source);
  std::string bin = work_ + "/root/usr/bin", home = work_ + "/home";
  struct stat st;
  if (stat((bin + "/TavlenUpgrader").c_str(), &st) != 0) GTEST_SKIP() << "no updater built";
  // A silent update with an address the updater refuses: the window is built from its layout,
  // the download is refused, the window ends with Cancel (1009, exit status 241).  Without its
  // layout the updater ends at once with 255.
  std::string data = home + "/.local/share/Zenvoro/TavlenDesk";
  Shell("mkdir -p '" + data + "' '" + home + "/run' && chmod 700 '" + home + "/run'", &status);
  setuptest::WriteFile(data + "/TavlenDeskUpdate.conf",
                       "<root><version>999</version><vername>9.0.0.999</vername>"
                       "<dlprotocol>0</dlprotocol><updatetype>1</updatetype><forcekill>0</forcekill>"
                       "<procname></procname><url>http://example.invalid/p/TavlenDesk.deb</url>"
                       "<filename>x</filename><filesize>0</filesize><filemd5></filemd5>"
                       "<silence>1</silence><showprogress>0</showprogress>"
                       "<description>notes</description></root>");
  std::string script = work_ + "/run.sh";
  std::string programs = "'" + bin + "/TavlenUpgrader'; echo updater=$?\n";
  if (stat((bin + "/tavlenctl").c_str(), &st) == 0)
    programs += "'" + bin + "/tavlenctl' launch; echo launch=$?\n'" + bin +
                "/tavlenctl' quit; echo quit=$?\n";
  setuptest::WriteFile(script, "mount -t tmpfs none '" + std::string(source) + "'\n" +
                                   "mount -t tmpfs none '" + build_ + "'\n" +
                                   "export HOME='" + home + "' XDG_DATA_HOME='" + home +
                                   "/.local/share' XDG_RUNTIME_DIR='" + home +
                                   "/run' XDG_CONFIG_HOME='" + home +
                                   "/.config' TAVLEN_MACHINE_REGISTRY='" + home +
                                   "/machine.db' TAVLEN_COMMON_APPDATA='" + home +
                                   "/common' QT_QPA_PLATFORM=offscreen "
                                   "ASAN_OPTIONS=detect_leaks=0\n"
                                   "unset TAVLEN_INSTALL_PREFIX TAVLEN_UPGRADER_LAYOUTS "
                                   "TAVLEN_SETUP_LAYOUTS TAVLEN_UPDATE_SIGNING_CERT\n" +
                                   programs);
  std::string out = Shell("unshare --mount --propagation private /bin/sh '" + script + "'", &status);
  EXPECT_NE(std::string::npos, out.find("updater=241")) << out;
  if (programs.find("launch") != std::string::npos) {
    EXPECT_NE(std::string::npos, out.find("launch=0")) << out;
    EXPECT_NE(std::string::npos, out.find("quit=0")) << out;
  }
}

}  // namespace

// The loader reads an empty RUNPATH entry as the folder a program is started from: neither a
// built program nor a packaged one may carry one, and the packaged ones look for our libraries
// only next to themselves.
TEST_F(PackageTest, ProgramsLookForOurLibrariesOnlyInFoldersOfTheirOwn) {
  if (!Have("readelf")) GTEST_SKIP() << "readelf is needed";
  auto runpath = [](const std::string& file) {
    int status = 0;
    std::string out = Shell("readelf -d '" + file + "'", &status);
    EXPECT_EQ(0, status) << out;
    const std::string tag = "Library runpath: [";
    size_t at = out.find(tag);
    if (at == std::string::npos) return std::string("(none)");
    at += tag.size();
    return out.substr(at, out.find(']', at) - at);
  };
  auto hasEmptyEntry = [](const std::string& path) {
    return path.empty() || path.front() == ':' || path.back() == ':' ||
           path.find("::") != std::string::npos;
  };
  int checked = 0;
  for (const Entry& e : PackagedFiles()) {
    if (e.built == "-") continue;
    SCOPED_TRACE(e.path);
    const std::string inBuild = runpath(e.built);
    EXPECT_FALSE(hasEmptyEntry(inBuild)) << e.built << ": " << inBuild;
    const std::string packaged = runpath(e.unpacked);
    if (e.path.rfind("bin/", 0) == 0)
      EXPECT_EQ("$ORIGIN/../lib/tavlen", packaged);
    else if (e.path.rfind("lib/tavlen/", 0) == 0)
      EXPECT_EQ("$ORIGIN", packaged);
    else
      EXPECT_EQ("(none)", packaged);
    ++checked;
  }
  EXPECT_GE(checked, 2);  // the plug-in and its helper at least
}
