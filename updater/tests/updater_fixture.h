/*
 * Gives the updater's tests a folder of their own, an update offer to write into it and a system
 * that records instead of acting. UpdaterTest::SetUp makes the folder, points config_ into it,
 * then makes the authority before the signer, because the signer's certificate is issued by it. A
 * test edits a Fields and passes it to WriteDescriptor, which puts the file where
 * config_.DescriptorPath() says. FakeSystem answers from values the test set beforehand and keeps
 * the lookups, ended processes, launches and pages for the checks after the run.
 */
#pragma once
// What the updater's tests share: a temporary data folder with the descriptor writer, a
// throwaway signing authority with a pinned certificate, and a recording system fake.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/tests/signing_fixture.h"
#include "updater/UpdaterConfig.h"
#include "updater/UpdaterSystem.h"

namespace updatertest {

// Turns each of the 16 digest bytes into two lowercase digits, high half first, so a byte 0x4f
// adds "4f" and the result has 32 characters.
inline std::string Md5Hex(const std::string& bytes) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

// The descriptor's children in the order the UI writes them; a value of "\x01" leaves it out.
struct Fields {
  std::map<std::string, std::string> values{{"version", "688"},
                                            {"vername", "3.0.0.688"},
                                            {"dlprotocol", "0"},
                                            {"updatetype", "1"},
                                            {"forcekill", "0"},
                                            {"procname", ""},
                                            {"url", "http://127.0.0.1/p/TavlenDesk.deb"},
                                            {"filename", "TavlenDeskInstall_688"},
                                            {"filesize", "0"},
                                            {"filemd5", ""},
                                            {"silence", "0"},
                                            {"showprogress", "1"},
                                            {"description", "Faster sync\r\nFixes"}};
  std::vector<std::string> order{
      "version",  "vername",  "dlprotocol", "updatetype", "forcekill",    "procname",   "url",
      "filename", "filesize", "filemd5",    "silence",    "showprogress", "description"};
  // Xml() walks order, not values, so setting a name that order lacks changes nothing in the
  // written descriptor.
  Fields& Set(const std::string& k, const std::string& v) {
    values[k] = v;
    return *this;
  }
  Fields& Drop(const std::string& k) { return Set(k, "\x01"); }
  std::string Xml() const {
    std::string xml = "<root>\r\n";
    for (const std::string& k : order)
      if (values.at(k) != "\x01") xml += "<" + k + ">" + values.at(k) + "</" + k + ">\r\n";
    return xml + "</root>\r\n";
  }
};

// A recording stand-in for the system: processes by name, installer runs recorded, never run.
class FakeSystem : public VurUrar::Update::IUpdaterSystem {
 public:
  DWORD FindProcess(const std::wstring& name) override {
    finds.push_back(name);
    auto it = running.find(name);
    return it == running.end() ? 0 : it->second;
  }
  // A pid may stand under several names, and ending it removes them all: with 77 under two names
  // both entries go. With survivesEnd set the pid is still recorded, but the entries stay and the
  // answer is false.
  bool EndProcess(DWORD pid) override {
    ended.push_back(pid);
    if (!survivesEnd)
      for (auto it = running.begin(); it != running.end();)
        it = it->second == pid ? running.erase(it) : std::next(it);
    return !survivesEnd;
  }
  // onRun is called before the status is returned, so a test can look at the files as they are
  // while the installer would run.
  int Run(const std::vector<std::string>& argv) override {
    launches.push_back(argv);
    if (onRun) onRun(argv);
    return status;
  }
  bool IsUserAdmin() override { return admin; }
  bool OpenPage(const std::wstring& url) override {
    pages.push_back(url);
    return true;
  }
  std::map<std::wstring, DWORD> running;
  bool survivesEnd = false, admin = false;
  int status = 0;  // what the installer ends with
  std::function<void(const std::vector<std::string>&)> onRun;
  std::vector<std::wstring> finds, pages;
  std::vector<DWORD> ended;
  std::vector<std::vector<std::string>> launches;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavlen-upd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    config_.baseFolder = root_ + "/data/Zenvoro/TavlenDesk/";
    std::filesystem::create_directories(config_.baseFolder);
    config_.allowLoopbackHttp = true;
    MakeCert(ca_, "Update Root", nullptr, true);
    MakeCert(signer_, "Zenvoro (Beijing) Technology Co., Ltd.", &ca_, false);
    config_.signingCert = root_ + "/pinned.pem";
    // The authority's certificate is pinned, not the signer's, so a second signer issued by ca_
    // chains to it as well and differs by name.
    ASSERT_TRUE(WritePem(ca_, config_.signingCert));
    config_.today = [] { return VurUrar::Update::UtcDate{2026, 3, 7}; };
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  void WriteDescriptor(const Fields& f) { WriteFile(config_.DescriptorPath(), f.Xml()); }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  // A file that cannot be opened reads as an empty string, so a caller cannot tell a missing file
  // from an empty one.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string root_;
  VurUrar::Update::UpdaterConfig config_;
  TestCert ca_, signer_;
};

}  // namespace updatertest
