// DiskUtil processes: only programs signed by the maker are handed out; versions and system facts.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/DiskUtilProcess.h"
#include "base/Version.h"
#include "platform/win/process.h"
#include "signing_fixture.h"

namespace du = VurUrar::DiskUtil;

namespace {

class ProcessUtil : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-proc-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    MakeCert(ca_, "Test Root", nullptr, true);
    ASSERT_TRUE(WritePem(ca_, dir_ + "/anchors.pem"));
    setenv("TAVLEN_TRUST_ANCHORS", (dir_ + "/anchors.pem").c_str(), 1);
    setenv("TAVLEN_SIGNER_NAME", "Zenvoro", 1);
  }
  void TearDown() override {
    for (HANDLE h : started_) {
      TerminateProcess(h, 0);
      WaitForSingleObject(h, 5000);
      CloseHandle(h);
    }
    unsetenv("TAVLEN_TRUST_ANCHORS");
    unsetenv("TAVLEN_SIGNER_NAME");
    std::filesystem::remove_all(dir_);
  }
  // A copy of the sleeper named name, signed by signerCn (unsigned when null), started.
  HANDLE Start(const std::string& name, const char* signerCn) {
    std::string src = std::string(getenv("TAVLEN_TEST_BINARY_DIR")) + "/base_process_sleeper_child";
    std::string exe = dir_ + "/" + name;
    std::filesystem::copy_file(src, exe);
    if (signerCn) {
      TestCert signer;
      MakeCert(signer, signerCn, &ca_, false);
      EXPECT_TRUE(SignFile(exe, signer));
    }
    HANDLE h = winplat::SpawnProcess({exe});
    EXPECT_NE(h, nullptr);
    started_.push_back(h);
    return h;
  }
  std::string dir_;
  TestCert ca_;
  std::vector<HANDLE> started_;
};

}  // namespace

TEST_F(ProcessUtil, OnlyProgramsSignedByTheMakerItselfAreHandedOut) {
  HANDLE good = Start("tvl_probe_ok", "Zenvoro");
  Start("tvl_probe_evil", "Zenvoro Evil Corp");  // contains the maker's name: not the maker
  Start("tvl_probe_none", nullptr);

  EXPECT_EQ(du::GetProcessId(L"tvl_probe_ok.exe"), GetProcessId(good));
  HANDLE h = du::GetProcessHandle(L"TVL_PROBE_OK");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(GetProcessId(h), GetProcessId(good));
  CloseHandle(h);
  EXPECT_EQ(du::GetProcessHandle(L"tvl_probe_evil"), nullptr);
  EXPECT_EQ(du::GetProcessHandle(L"tvl_probe_none"), nullptr);
  EXPECT_NE(du::GetProcessId(L"tvl_probe_none"), 0u);

  // KillProcess ends the maker's program and leaves the others alone.
  du::KillProcess(L"tvl_probe_evil");
  du::KillProcess(L"tvl_probe_ok");
  EXPECT_EQ(WaitForSingleObject(good, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(started_[1], 0), WAIT_TIMEOUT);

  // The calling process is never returned.
  std::string self = winplat::ProcessImagePath(GetCurrentProcessId());
  std::wstring selfName(self.begin() + static_cast<long>(self.rfind('/') + 1), self.end());
  EXPECT_EQ(du::GetProcessId(selfName), 0u);
}

TEST_F(ProcessUtil, VersionsAndSystemFacts) {
  std::string file = dir_ + "/versioned";
  // The marker is put together at run time so that this program does not carry it.
  const std::string marker = std::string("\x01Tavlen") + "FileVersion=";
  std::ofstream(file, std::ios::binary)
      << std::string(70000, 'x') << marker << "3.1.20.500" << '\0' << "tail";
  std::wstring wfile(file.begin(), file.end());
  unsigned long major = 0, minor = 0, build = 0, revision = 0;
  ASSERT_EQ(du::GetTavlenResVersion(wfile.c_str(), major, minor, build, revision), 1);
  EXPECT_EQ(major, 3u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(revision, 20u);
  EXPECT_EQ(build, 500u);
  // Wherever the reads of 64 KiB cut the marker or its text, and past markers whose text is
  // no version (empty, or too long).
  const size_t kChunk = 1 << 16;
  const struct {
    size_t at;           // where the marker begins
    std::string before;  // bytes between the filler and the marker
  } layouts[] = {
      {kChunk - 5, ""},                     // the marker cut
      {kChunk - marker.size() - 3, ""},     // its text cut
      {kChunk - marker.size(), ""},         // its text begins the next read
      {3 * kChunk - 1, ""},                 // its first byte ends a read
      {100, marker + std::string(1, '\0')},  // an empty text first
      {kChunk - 10, marker + std::string(80, '9') + std::string(1, '\0')},  // a too long one
  };
  for (const auto& l : layouts) {
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        << std::string(l.at, 'x') << l.before << marker << "4.2.7.61" << '\0' << "tail";
    major = minor = build = revision = 0;
    ASSERT_EQ(du::GetTavlenResVersion(wfile.c_str(), major, minor, build, revision), 1) << l.at;
    EXPECT_EQ(major, 4u) << l.at;
    EXPECT_EQ(minor, 2u) << l.at;
    EXPECT_EQ(revision, 7u) << l.at;
    EXPECT_EQ(build, 61u) << l.at;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << marker << "3.1.20" << '\0';
  EXPECT_EQ(du::GetTavlenResVersion(wfile.c_str(), major, minor, build, revision), 0);
  // Cut off at the end: the text without its end, the marker without its text, half a marker.
  for (const std::string& cut : {marker + "3.1.20.5", marker, marker.substr(0, 9)}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(kChunk - 4, 'x') << cut;
    EXPECT_EQ(du::GetTavlenResVersion(wfile.c_str(), major, minor, build, revision), 0) << cut;
  }
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "no version here";
  EXPECT_EQ(du::GetTavlenResVersion(wfile.c_str(), major, minor, build, revision), 0);
  // The running test carries the base library's build version.
  std::string self = winplat::ProcessImagePath(GetCurrentProcessId());
  std::wstring wself(self.begin(), self.end());
  ASSERT_EQ(du::GetTavlenResVersion(wself.c_str(), major, minor, build, revision), 1);
  EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(revision) +
                "." + std::to_string(build),
            TAVLEN_VERSION_TEXT);

  VurUrar::Version::InitVersion(L"1.0", 0, 1, 0, 1, 0, 0);
  EXPECT_EQ(du::GetLocalVersion(), 10000001u);
  EXPECT_EQ(du::GetOSName().rfind(L"Microsoft Windows ", 0), 0u);
  std::wstring host;
  du::GetComputeName(host);
  EXPECT_FALSE(host.empty());
  EXPECT_LE(host.size(), 15u);
  EXPECT_EQ(du::IsWow64(), 0);
}
