// The update descriptor: read codes, field rules, the package name taken from the url, and the
// file deleted after every read.
#include "updater_fixture.h"

#include "updater/UpdateDescriptor.h"

namespace {

using namespace VurUrar::Update;
using updatertest::Fields;

// Writes update descriptors to disk, reads them back through CUpdateDescriptor and checks the
// returned code, the filled record and that the file is gone. Most tests take a default Fields,
// change one thing and pass it to Read; broken bytes go to disk through WriteFile instead. A read
// consumes its file, so a test has to write a new one before the next read that should find
// something. Code 0 means the record can be used, though its package path may still be empty.
class DescriptorTest : public updatertest::UpdaterTest {
 protected:
  // Hands the code back instead of asserting on it, so tests can expect failures too. The deletion
  // is checked with EXPECT because gtest's ASSERT macros do not compile in a function that returns
  // a value.
  uint32_t Read(const Fields& f, CUpdateDescriptor* d) {
    WriteDescriptor(f);
    uint32_t result = d->Read(config_);
    EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath()))
        << "the descriptor stays after a read";
    return result;
  }
};

TEST_F(DescriptorTest, AWellFormedDescriptorFillsTheRecordAndIsDeleted) {
  CUpdateDescriptor d;
  Fields f;
  f.Set("updatetype", "2")
      .Set("forcekill", "1")
      .Set("procname", "tavlendesk.exe")
      .Set("filesize", "1234")
      .Set("filemd5", "00112233445566778899AaBbCcDdEeFf")
      .Set("silence", "")
      .Set("description", "a &amp; b");
  // Fatal on failure, as the checks below mean nothing on a record that was not filled.
  ASSERT_EQ(0u, Read(f, &d));
  EXPECT_EQ(688u, d.version);
  EXPECT_EQ(L"3.0.0.688", d.versionName);
  EXPECT_EQ(2u, d.updateType);
  EXPECT_TRUE(d.forceKill);
  EXPECT_EQ(L"tavlendesk.exe", d.processName);
  EXPECT_EQ(L"TavlenDesk.deb", d.fileName);
  EXPECT_EQ(config_.CacheFolder() + "TavlenDesk.deb", d.localPackagePath);
  // The folder has to exist once the read returns, because a package is written straight to
  // localPackagePath.
  EXPECT_TRUE(std::filesystem::is_directory(config_.CacheFolder()));
  EXPECT_EQ(1234u, d.fileSize);
  // Two hex characters make one byte and letter case does not matter: "Aa" gives 0xaa and "Ff"
  // gives 0xff.
  const uint8_t digest[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  EXPECT_EQ(0, memcmp(digest, d.expectedDigest, 16));
  EXPECT_TRUE(d.silence) << "an empty flag counts as set";
  EXPECT_TRUE(d.showProgress);
  EXPECT_EQ(L"a & b", d.description);

  // A second read finds no file and leaves the record as it was.
  EXPECT_EQ(kDescLoadFailed, d.Read(config_));
  EXPECT_EQ(2u, d.updateType);
}

TEST_F(DescriptorTest, EachProblemGivesItsCode) {
  // One character over the limit of 260, which the "vername of 260 passes" row shows is still
  // accepted.
  const std::string long261(261, 'x');
  struct Case {
    const char* what;
    Fields fields;
    uint32_t code;
  } cases[] = {
      {"no root", Fields(), kDescNoRoot},
      {"vername missing", Fields().Drop("vername"), kDescNoVerName},
      {"vername of 261", Fields().Set("vername", long261), kDescTooLong},
      {"vername of 260 passes", Fields().Set("vername", std::string(260, 'x')), 0},
      {"version of 261", Fields().Set("version", long261), kDescTooLong},
      {"forcekill missing", Fields().Drop("forcekill"), kDescNoForceKill},
      {"forcekill set, no procname", Fields().Set("forcekill", "00").Drop("procname"),
       kDescNoProcName},
      {"forcekill false counts as set", Fields().Set("forcekill", "false").Drop("procname"),
       kDescNoProcName},
      {"forcekill 0 without procname", Fields().Drop("procname"), 0},
      {"url missing", Fields().Drop("url"), kDescNoUrl},
      {"url without slash", Fields().Set("url", "package.deb"), kDescUrlWithoutSlash},
      {"url of 261", Fields().Set("url", "http://h/" + std::string(252, 'u')), kDescTooLong},
      {"filemd5 of 33", Fields().Set("filemd5", std::string(33, 'a')), kDescTooLong},
      {"description missing", Fields().Drop("description"), kDescNoDescription},
      {"description of any length", Fields().Set("description", std::string(5000, 'd')), 0},
  };
  for (Case& c : cases) {
    // This row's Fields() is only a placeholder: the file is written by hand so that its outermost
    // element is not <root>.
    if (std::string(c.what) == "no root") {
      WriteFile(config_.DescriptorPath(), "<other><vername>x</vername></other>");
      CUpdateDescriptor d;
      EXPECT_EQ(c.code, d.Read(config_)) << c.what;
      EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath()));
      continue;
    }
    CUpdateDescriptor d;
    EXPECT_EQ(c.code, Read(c.fields, &d)) << c.what;
  }
  // Not a document, or no file at all.
  WriteFile(config_.DescriptorPath(), "<root><vername>");
  CUpdateDescriptor d;
  // An unclosed document is deleted as well, so the read after it meets no file. Both give
  // kDescLoadFailed, and a caller cannot tell the two cases apart by the code.
  EXPECT_EQ(kDescLoadFailed, d.Read(config_));
  EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath()));
  EXPECT_EQ(kDescLoadFailed, d.Read(config_));
}

// The comparison is on the whole text, not on a number: "00" and " 0" would be zero as numbers,
// yet they set the flag.
TEST_F(DescriptorTest, OnlyTheExactTextZeroClearsAFlag) {
  for (const char* text : {"0", "", "00", "no", " 0", "1"}) {
    CUpdateDescriptor d;
    ASSERT_EQ(0u, Read(Fields().Set("silence", text).Set("showprogress", text), &d)) << text;
    bool cleared = std::string(text) == "0";
    EXPECT_EQ(!cleared, d.silence) << "'" << text << "'";
    EXPECT_EQ(!cleared, d.showProgress) << "'" << text << "'";
  }
}

TEST_F(DescriptorTest, AChildBeforeOneAlreadyFoundCountsAsMissing) {
  Fields f;
  // The search for a child goes on from the last one found. Here url stands before vername and
  // updatetype, so it is already behind when its turn comes.
  f.order = {"url", "version", "vername", "updatetype", "forcekill", "description"};
  CUpdateDescriptor d;
  EXPECT_EQ(kDescNoUrl, Read(f, &d));
  EXPECT_EQ(1u, d.updateType) << "fields read before the failure keep their values";
  // An optional child out of order is skipped: the size stays unchecked.
  Fields g;
  // filesize stands before version here, so 77 is passed over without an error. The resulting 0
  // makes VerifyPackage skip its size step.
  g.Set("filesize", "77");
  g.order = {"filesize",   "version",   "vername", "dlprotocol",
             "updatetype", "forcekill", "url",     "description"};
  CUpdateDescriptor e;
  EXPECT_EQ(0u, Read(g, &e));
  EXPECT_EQ(0u, e.fileSize);
}

TEST_F(DescriptorTest, NumbersAndDigestsParseAsTheCLibraryDoes) {
  struct Case {
    // Leading blanks are skipped and parsing ends at the first character that is no digit, so "
    // 42abc" gives 42. Text without digits gives 0, the same as a size that was never named. The
    // last row is the largest value a uint32_t holds.
    const char* size;
    uint32_t expected;
  } sizes[] = {{"  42abc", 42}, {"abc", 0}, {"0", 0}, {"4294967295", 4294967295u}};
  for (const Case& c : sizes) {
    CUpdateDescriptor d;
    ASSERT_EQ(0u, Read(Fields().Set("filesize", c.size), &d));
    EXPECT_EQ(c.expected, d.fileSize) << c.size;
  }
  // 31 characters: no digest; 32 with a bad character: the bytes before it.
  CUpdateDescriptor shortDigest, badDigest;
  ASSERT_EQ(0u, Read(Fields().Set("filemd5", std::string(31, 'f')), &shortDigest));
  EXPECT_EQ(0, shortDigest.expectedDigest[0]);
  // 4 + 1 + 27 makes the full 32 characters, so the length is accepted. "ff" and "ee" fill two
  // bytes, then the pair "gf" stops the parse and the third byte stays 0.
  ASSERT_EQ(0u, Read(Fields().Set("filemd5", "ffee" + std::string(1, 'g') + std::string(27, 'f')),
                     &badDigest));
  EXPECT_EQ(0xff, badDigest.expectedDigest[0]);
  EXPECT_EQ(0xee, badDigest.expectedDigest[1]);
  EXPECT_EQ(0, badDigest.expectedDigest[2]);
}

TEST_F(DescriptorTest, ThePackageNameIsTheUrlPathsLastSegmentAndStaysInTheCache) {
  // Query and fragment are cut off before the last slash is looked for, so the slashes after "?"
  // do not count. An empty segment, "." or "..", and a name with a backslash give no name.
  // "%2e%2e" is not decoded and stays an ordinary file name.
  struct Case {
    const char* url;
    const wchar_t* name;
  } cases[] = {
      {"http://h/dir/pkg.deb", L"pkg.deb"},
      {"http://h/dir/pkg.deb?next=/../../etc/evil#x/y", L"pkg.deb"},
      {"http://h/dir/", L""},
      {"http://h/dir/..", L""},
      {"http://h/dir/.?a", L""},
      {"http://h/a\\..\\..\\evil.deb", L""},
      {"http://h/%2e%2e", L"%2e%2e"},
  };
  for (const Case& c : cases) {
    CUpdateDescriptor d;
    // An unusable name is no read error: the code is still 0 and the empty path is what tells the
    // caller.
    ASSERT_EQ(0u, Read(Fields().Set("url", c.url), &d)) << c.url;
    EXPECT_EQ(c.name, d.fileName) << c.url;
    if (*c.name) {
      // Holds only if the path begins with the cache folder; the next check finds no further
      // slash, so the file lies directly in it.
      EXPECT_EQ(config_.CacheFolder() + d.localPackagePath.substr(config_.CacheFolder().size()),
                d.localPackagePath);
      EXPECT_EQ(std::string::npos, d.localPackagePath.find('/', config_.CacheFolder().size()))
          << c.url;
    } else {
      EXPECT_EQ("", d.localPackagePath) << c.url;
    }
  }
  // The query is dropped for the log, as it can carry an access token.
  EXPECT_EQ(L"https://h/p/a.deb", UrlForLog(L"https://h/p/a.deb?token=secret"));
}

}  // namespace

namespace {

using updatertest::Fields;
using VurUrar::Update::kDescLoadFailed;
using VurUrar::Update::kMaxDescriptorBytes;

// Damaged files: every cut of a good descriptor and bytes that are no text read without harm,
// give a code and leave no file behind.
TEST_F(DescriptorTest, DamagedDescriptorsAreRefusedOrReadAndAlwaysDeleted) {
  std::string good = Fields().Set("filemd5", std::string(32, 'a')).Xml();
  // Starts at 0, an empty file, and ends one byte short of the whole descriptor.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    WriteFile(config_.DescriptorPath(), good.substr(0, cut));
    VurUrar::Update::CUpdateDescriptor d;
    uint32_t result = d.Read(config_);
    // 0 is accepted too, for a cut that still leaves a readable document; anything else has to be
    // one of the descriptor codes.
    EXPECT_TRUE(result == 0 || (result >= 0x80200000u && result <= 0x8020000au)) << cut;
    EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath())) << cut;
  }
  // Too large to be a descriptor: not read at all.
  WriteFile(config_.DescriptorPath(),
            Fields().Set("description", std::string(kMaxDescriptorBytes, 'd')).Xml());
  VurUrar::Update::CUpdateDescriptor large;
  // The description alone is as long as the limit, so the markup around it takes the file over.
  // The limit is on the file, as a description has none of its own in the table above.
  EXPECT_EQ(kDescLoadFailed, large.Read(config_));
  EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath()));

  std::string noise;
  // 131 is odd, so 256 steps pass through every byte value once, the zero byte included; 4096
  // bytes repeat that 16 times.
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 131 + 7) & 0xFF);
  for (const std::string& bytes : {noise, "<root>" + noise + "</root>",
                                   std::string("<root><url>\xff\xfe/\x80</url></root>")}) {
    WriteFile(config_.DescriptorPath(), bytes);
    VurUrar::Update::CUpdateDescriptor d;
    EXPECT_NE(0u, d.Read(config_));
    EXPECT_FALSE(std::filesystem::exists(config_.DescriptorPath()));
  }
}

}  // namespace
