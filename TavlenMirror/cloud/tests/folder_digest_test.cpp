// The folder check digest on small trees: the folder's own line, one line per entry below it
// (folders with '\', files with their SHA-1 in hex when they have a cloud record), CR LF,
// ASCII lower-cased, sorted by bytes, SHA-1 in lower-case hex.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud/FolderCheckDigest.h"
#include "cloud/ServerMeta.h"
#include "kalderCore/public/sync/FileInfo.h"
#include "platform/orbicore/OrbiToolkit.h"

namespace {

// Lists its entries in the order given, whatever folder is asked.
class ListView : public kalder::FileViewFake {
 public:
  // The test sets entries before the call and reads asked after it.
  std::vector<kalder::FileInfoPtr> entries;
  std::vector<std::wstring> asked;
  // Appends to out without clearing it, and notes the path together with the recursion flag, so
  // that a test can check both how often and how the digest listed the folder.
  int listChildren(const kalder::FilePath& path, std::vector<kalder::FileInfoPtr>& out,
                   bool recursive) override {
    asked.push_back(path.wstring() + (recursive ? L" deep" : L" flat"));
    out.insert(out.end(), entries.begin(), entries.end());
    return static_cast<int>(entries.size());
  }
};

kalder::FileInfoPtr Dir(const std::wstring& path) {
  auto d = std::make_shared<tavlen::lite::DirItem>();
  ServerMeta meta(ServerMeta::kDir, d);
  return serverFileInfo(path, &meta);
}

// The SHA-1 is given as its 20 raw bytes, not as hex; turning it into hex is the digest's work.
kalder::FileInfoPtr File(const std::wstring& path, const std::string& sha) {
  auto f = std::make_shared<tavlen::lite::FileItem>();
  f->set_file_sha(sha);
  ServerMeta meta(ServerMeta::kFile, f);
  return serverFileInfo(path, &meta);
}

// An entry without a cloud record, whose line in the digest is therefore the path alone, with no
// space or hash after it.
kalder::FileInfoPtr LocalFile(const std::wstring& path) {
  kalder::FileInfoFields f;
  f.path = path;
  f.type = 'R';
  return kalder::MutableFileInfo::create(f);
}

// Computes the expected value with OpenSSL's one-shot SHA1: 20 bytes, written as 40 hex
// characters.
std::string Sha1Hex(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return OrbiToolkit::bin2hex(std::string(reinterpret_cast<char*>(d), sizeof d));
}

TEST(FolderCheckDigestTest, TableOfSmallTrees) {
  const std::string sha(20, '\x11');
  const std::string shaHex = OrbiToolkit::bin2hex(sha);
  // Entries carry full paths, but the expected lines begin at the folder's own name:
  // Work/Docs/Sub/b.TXT becomes docs\sub\b.txt. In the UTF-8 case the U+00DC stays the bytes C3
  // 9C, since lowering it would give C3 BC, and C3 sorts after the 'z' of zeta only when bytes
  // compare as unsigned.
  struct Case {
    const char* what;
    std::wstring folder;
    std::vector<kalder::FileInfoPtr> entries;
    std::string text;  // the sorted lines the digest covers
  } cases[] = {
      {"empty folder", L"Docs", {}, "docs\\\r\n"},
      {"folder below the root keeps only its own name", L"Work/Docs", {}, "docs\\\r\n"},
      {"files and subfolders, given unsorted",
       L"Work/Docs",
       {File(L"Work/Docs/Z.txt", sha), Dir(L"Work/Docs/Sub"), LocalFile(L"Work/Docs/Sub/b.TXT"),
        File(L"Work/Docs/a.txt", sha)},
       "docs\\\r\ndocs\\a.txt " + shaHex + "\r\ndocs\\sub\\\r\ndocs\\sub\\b.txt\r\ndocs\\z.txt " +
           shaHex + "\r\n"},
      {"only ASCII letters are lowered; UTF-8 bytes sort after ASCII",
       L"D",
       {File(L"D/\u00dcber", sha), LocalFile(L"D/Zeta")},
       "d\\\r\nd\\zeta\r\nd\\\xc3\x9c"
       "ber " +
           shaHex + "\r\n"},
      {"a prefix sorts first",
       L"D",
       {LocalFile(L"D/ab"), LocalFile(L"D/a")},
       "d\\\r\nd\\a\r\nd\\ab\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh view for each case keeps the entries of one tree out of the next.
    ListView view;
    view.entries = c.entries;
    EXPECT_EQ(Sha1Hex(c.text), folderCheckDigest(c.folder, &view)) << c.what;
  }
}

TEST(FolderCheckDigestTest, WithoutAViewOnlyTheFolderLineCounts) {
  EXPECT_EQ(Sha1Hex("docs\\\r\n"), folderCheckDigest(L"Docs", nullptr));
  ListView view;
  // An empty listing and no view at all must give the same digest.
  EXPECT_EQ(folderCheckDigest(L"Docs", nullptr), folderCheckDigest(L"Docs", &view));
  // Exactly one request is expected, recursive and with the folder path as given; a walk folder by
  // folder would leave "flat" entries or several of them.
  EXPECT_EQ(std::vector<std::wstring>{L"Docs deep"}, view.asked);
  EXPECT_EQ(40u, folderCheckDigest(L"Docs", nullptr).size());
}

}  // namespace
