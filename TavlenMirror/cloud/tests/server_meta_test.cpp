// Cloud metadata: the stored blob (type ids of "kd.server.file" and "kd.server.dir" and the
// record's encoding), reading it back, the sameness rules of a scan, the engine's view of an
// entry, and the key readers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/CloudKeyReaders.h"
#include "cloud/ServerMeta.h"
#include "kalderCore/public/sync/FileInfo.h"

namespace {

// Checks ServerMeta from its stored form outward. FileMeta and DirMeta build metas from protobuf
// records, Blob turns one into stored bytes (an 8-byte big-endian type id, then the record's
// encoding), and Encoding gives the record's bytes to compare with. The blob tests read such bytes
// back through fromBlob or an extractor; later tests compare metas with sameServerMeta or pass
// them through serverFileInfo to the key readers. Fnv1a works out the expected type id
// independently: a 32-bit hash widened to 64 bits, which is why an id's first four bytes are zero.
uint64_t Fnv1a(const std::string& text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// An empty sha leaves the field unset, which has_file_sha tells apart from a set one. The extra
// changes in more run before the ServerMeta is made, because a meta does not follow later changes
// to its record.
std::shared_ptr<ServerMeta> FileMeta(
    int64_t size, const std::string& sha, const std::string& name = "a.txt",
    const std::function<void(tavlen::lite::FileItem&)>& more = nullptr) {
  auto f = std::make_shared<tavlen::lite::FileItem>();
  f->set_file_size(size);
  if (!sha.empty()) f->set_file_sha(sha);
  f->set_filename(name);
  if (more) more(*f);
  return std::make_shared<ServerMeta>(ServerMeta::kFile, f);
}

// An empty parent leaves pdir_key unset.
std::shared_ptr<ServerMeta> DirMeta(const std::string& key, const std::string& name = "Docs",
                                    const std::string& parent = std::string()) {
  auto d = std::make_shared<tavlen::lite::DirItem>();
  d->set_dir_key(key);
  d->set_dir_name(name);
  if (!parent.empty()) d->set_pdir_key(parent);
  return std::make_shared<ServerMeta>(ServerMeta::kDir, d);
}

// The record of a meta encoded again.
std::string Encoding(const ServerMeta& meta) {
  if (meta.kind == ServerMeta::kFile) return meta.fileItem()->SerializeAsString();
  return meta.dirItem()->SerializeAsString();
}

// toBlob is called twice: without a buffer it only reports the size, then it fills a buffer of
// exactly that size.
std::vector<unsigned char> Blob(const kalder::FileMeta& meta) {
  std::vector<unsigned char> blob(kalder::FileMeta::toBlob(&meta, nullptr, 0));
  kalder::FileMeta::toBlob(&meta, blob.data(), static_cast<unsigned int>(blob.size()));
  return blob;
}

TEST(ServerMetaBlob, BlobStartsWithTheTypeIdOfItsKindAndReadsBack) {
  struct Case {
    std::shared_ptr<ServerMeta> meta;
    const char* typeName;
  } cases[] = {{FileMeta(42, std::string(20, '\xab')), "kd.server.file"},
               {DirMeta("\x01\x02"), "kd.server.dir"}};
  for (const auto& c : cases) {
    const auto blob = Blob(*c.meta);
    // Fatal on failure, because the checks below read the first 8 bytes and step past them.
    ASSERT_GE(blob.size(), 8u);
    EXPECT_EQ(Fnv1a(c.typeName), kalder::readUInt64BE(blob.data())) << c.typeName;
    EXPECT_EQ(0, blob[0] | blob[1] | blob[2] | blob[3]);
    const std::string payload(blob.begin() + 8, blob.end());
    EXPECT_EQ(Encoding(*c.meta), payload);

    std::unique_ptr<kalder::FileMeta> back(
        kalder::FileMeta::fromBlob(blob.data(), static_cast<unsigned int>(blob.size())));
    const ServerMeta* read = serverMetaOf(back.get());
    ASSERT_NE(nullptr, read) << c.typeName;
    EXPECT_EQ(c.meta->kind, read->kind);
    EXPECT_EQ(payload, Encoding(*read));
  }
}

TEST(ServerMetaBlob, SerializeWritesOnlyIntoABufferLargeEnough) {
  auto meta = FileMeta(7, "sha");
  const unsigned int size = meta->serialize(nullptr, 0);
  ASSERT_GT(size, 0u);
  // The 0xee filling shows any byte that gets touched. With a buffer one byte short, serialize
  // still reports the full size but must write nothing, not even a part.
  std::vector<unsigned char> buffer(size, 0xee);
  EXPECT_EQ(size, meta->serialize(buffer.data(), size - 1));
  EXPECT_EQ(std::vector<unsigned char>(size, 0xee), buffer);
  EXPECT_EQ(size, meta->serialize(buffer.data(), size));
  EXPECT_EQ(Encoding(*meta), std::string(buffer.begin(), buffer.end()));
}

TEST(ServerMetaBlob, EmptyPayloadIsAnEmptyRecordAndDamagedBytesNone) {
  ServerFileExtractor files;
  // Zero bytes are a valid protobuf encoding with no field set, so a real pointer with length 0
  // gives a record of defaults, while a null pointer gives no meta.
  std::unique_ptr<kalder::FileMeta> empty(
      files.create(reinterpret_cast<const unsigned char*>(""), 0));
  ASSERT_NE(nullptr, serverMetaOf(empty.get()));
  EXPECT_EQ(0, serverMetaOf(empty.get())->fileItem()->file_size());
  EXPECT_FALSE(serverMetaOf(empty.get())->fileItem()->has_file_sha());
  EXPECT_EQ(nullptr, files.create(nullptr, 0));
  const unsigned char damaged[] = {0x2a, 0x10, 'x'};  // field 5 claims 16 bytes, has 1
  EXPECT_EQ(nullptr, files.create(damaged, sizeof damaged));
  ServerDirExtractor dirs;
  // A zero tag names field number 0, which protobuf does not allow.
  const unsigned char badTag[] = {0x00};
  EXPECT_EQ(nullptr, dirs.create(badTag, sizeof badTag));
}

TEST(ServerMetaBlob, DamagedAndRandomBlobsGiveNoMetaOrAWellFormedOne) {
  auto meta = FileMeta(123456, std::string(20, '\x5a'), "photo.jpg",
                       [](tavlen::lite::FileItem& f) { f.set_file_id("FILE"); });
  const auto blob = Blob(*meta);
  // Every truncation of a good blob, then random bytes behind a valid type id.
  for (size_t n = 0; n <= blob.size(); ++n) {
    std::unique_ptr<kalder::FileMeta> m(
        kalder::FileMeta::fromBlob(blob.data(), static_cast<unsigned int>(n)));
    // No meta is a fair result for a cut blob. A cut between two fields, though, leaves a shorter
    // record that still parses, so a meta may also come back and must then be a ServerMeta.
    if (m) {
      EXPECT_NE(nullptr, serverMetaOf(m.get())) << n;
    }
  }
  // A linear congruential generator with a fixed seed, so a failing round fails the same way on
  // the next run. The byte is taken from bit 16 up because the low bits of such a generator repeat
  // after short periods.
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return static_cast<unsigned char>(seed >> 16);
  };
  for (int round = 0; round < 3000; ++round) {
    // Keeps the file type id of the good blob; odd rounds overwrite it with the folder id, so both
    // kinds get random payloads of 0 to 63 bytes.
    std::vector<unsigned char> bytes(blob.begin(), blob.begin() + 8);
    if (round % 2) kalder::writeUInt64BE(serverDirTypeId(), bytes.data());
    const size_t length = next() % 64;
    for (size_t i = 0; i < length; ++i) bytes.push_back(next());
    std::unique_ptr<kalder::FileMeta> m(
        kalder::FileMeta::fromBlob(bytes.data(), static_cast<unsigned int>(bytes.size())));
    if (m) {
      const ServerMeta* read = serverMetaOf(m.get());
      ASSERT_NE(nullptr, read);
      // Random bytes that parse may repeat a field or write a number longer than needed. The size
      // reported must still be that of the record encoded again.
      EXPECT_EQ(Encoding(*read).size(), read->serialize(nullptr, 0));
    }
  }
}

TEST(ServerMetaFields, FieldsReadFromTheEncodingAgreeWithAParseOfIt) {
  tavlen::lite::FileItem full;
  full.set_file_id("FILE-7");
  full.set_filename("report.pdf");
  full.set_file_size(-5);  // a negative size takes ten bytes
  full.set_file_sha(std::string(20, '\x00'));
  full.set_file_mtime(1700000000999);
  full.set_pdir_key("\x10\x20");
  full.mutable_ext_info()->set_latitude(1.5);  // a nested record with a fixed-width field
  // The largest value also takes ten bytes, the most a varint can have.
  full.set_file_attr(UINT64_MAX);
  tavlen::lite::FileItem later;
  later.set_file_size(77);
  later.set_file_sha("\x01\x02");
  // Two encodings one after the other: a parse keeps the later value of each field.
  const std::string twice = full.SerializeAsString() + later.SerializeAsString();
  // The tag bytes 9d 06 decode to 0x1d + 6 * 128 = 797 = 99 * 8 + 5: field 99 with wire type 5. A
  // reader must step over its four bytes to reach the known fields.
  const std::string unknownFirst =
      std::string("\x9d\x06\x01\x02\x03\x04", 6) + full.SerializeAsString();  // field 99, fixed32
  for (const std::string& bytes : {full.SerializeAsString(), twice, unknownFirst, std::string()}) {
    // Built from encoded bytes instead of a record. The parse that fileItem returns is the
    // reference for the single field readers below.
    ServerMeta meta(ServerMeta::kFile, std::make_shared<const std::string>(bytes));
    auto parsed = meta.fileItem();
    ASSERT_NE(nullptr, parsed);
    EXPECT_EQ(parsed->file_size(), meta.fileSize());
    EXPECT_EQ(parsed->file_sha(), meta.fileSha());
    EXPECT_EQ(parsed->has_file_sha(), meta.hasFileSha());
    EXPECT_EQ(parsed->file_id(), meta.fileId());
    EXPECT_EQ(parsed->file_mtime(), meta.fileMtime());
    EXPECT_EQ(parsed->pdir_key(), meta.parentKey());
    EXPECT_EQ("", meta.dirKey());
    EXPECT_EQ(nullptr, meta.dirItem());
  }
  ServerMeta twiceMeta(ServerMeta::kFile, std::make_shared<const std::string>(twice));
  // The second encoding sets only size and sha, so 77 replaces -5, while FILE-7 and the other
  // fields of the first one still stand.
  EXPECT_EQ(77, twiceMeta.fileSize());
  EXPECT_EQ("\x01\x02", twiceMeta.fileSha());

  auto dir = DirMeta("KEY", "Docs", "PARENT");
  EXPECT_EQ("KEY", dir->dirKey());
  EXPECT_EQ("PARENT", dir->parentKey());
  EXPECT_EQ(0, dir->fileSize());
  EXPECT_EQ("", dir->fileId());
  EXPECT_EQ(nullptr, dir->fileItem());
  // A null record is allowed: the meta reports that it has none and serializes to 0 bytes.
  ServerMeta none(ServerMeta::kFile, std::shared_ptr<google::protobuf::MessageLite>());
  EXPECT_FALSE(none.hasRecord());
  EXPECT_EQ(nullptr, none.fileItem());
  EXPECT_EQ(0u, none.serialize(nullptr, 0));
}

TEST(ServerMetaFields, ARecordChangedAfterItsMetaWasMadeLeavesTheMetaAsItWas) {
  auto item = std::make_shared<tavlen::lite::FileItem>();
  item->set_file_size(3);
  ServerMeta meta(ServerMeta::kFile, item);
  item->set_file_size(4);
  EXPECT_EQ(3, meta.fileSize());
  meta.fileItem()->set_file_size(5);  // a parse of its own
  EXPECT_EQ(3, meta.fileSize());
}

TEST(ServerMetaSameness, ComparesKindSizeAndShaOnly) {
  const std::string sha1(20, '\x01'), sha2(20, '\x02');
  // hasRecord says whether a record exists at all, and origin is its meta, which can be null even
  // then. A missing meta on both sides counts as the same, and so do two files of equal size that
  // both lack a sha. Names play no part: "a.txt" and "A.TXT" with size 5 and one sha are the same.
  struct Case {
    const char* what;
    bool hasRecord;
    std::shared_ptr<ServerMeta> origin, present;
    bool same;
  } cases[] = {
      {"nothing on either side", false, nullptr, nullptr, true},
      {"new in the cloud", false, nullptr, FileMeta(1, sha1), false},
      {"record without meta, nothing now", true, nullptr, nullptr, true},
      {"record without meta, entry now", true, nullptr, FileMeta(1, sha1), false},
      {"gone from the cloud", true, FileMeta(1, sha1), nullptr, false},
      {"file became folder", true, FileMeta(1, sha1), DirMeta("k"), false},
      {"folder renamed in case", true, DirMeta("k", "Docs"), DirMeta("k", "DOCS"), true},
      {"file renamed in case", true, FileMeta(5, sha1, "a.txt"), FileMeta(5, sha1, "A.TXT"), true},
      {"same size, other content", true, FileMeta(5, sha1), FileMeta(5, sha2), false},
      {"other size", true, FileMeta(5, sha1), FileMeta(6, sha1), false},
      {"both without sha", true, FileMeta(5, ""), FileMeta(5, ""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.same, sameServerMeta(c.hasRecord, c.origin.get(), c.present.get())) << c.what;
  }
}

TEST(ServerMetaInfo, EntryShowsTypeSizeHexDigestAndItsModifiedTime) {
  // The explicit length 3 keeps the leading zero byte, at which a plain literal would end. The
  // digest shows each byte as two lowercase hex digits, so that byte must appear as 00.
  auto meta = FileMeta(12, std::string("\x00\xff\x10", 3), "a.txt",
                       [](tavlen::lite::FileItem& f) { f.set_file_mtime(1700000000123); });
  auto info = serverFileInfo(L"dir/a.txt", meta.get());
  ASSERT_NE(nullptr, info);
  EXPECT_EQ('R', info->type());
  EXPECT_EQ(12, info->size());
  EXPECT_EQ(L"00ff10", info->digest());
  EXPECT_EQ(1700000000123, cloudModifiedTime(info));

  // The meta is a temporary that dies with this statement, yet the entry is read below, so the
  // entry cannot depend on the caller keeping the meta alive.
  auto dir = serverFileInfo(L"dir", DirMeta("k").get());
  EXPECT_EQ('D', dir->type());
  EXPECT_EQ(0, dir->size());
  EXPECT_EQ(L"", dir->digest());
  EXPECT_EQ(0, cloudModifiedTime(dir));
  EXPECT_EQ(nullptr, serverFileInfo(L"x", nullptr));
}

TEST(CloudKeyReaders, KeysOfTheMatchingKindOnly) {
  auto dirMeta = DirMeta(std::string(20, '\xa5'), "Docs", "\x01\x02");
  auto fileMeta = FileMeta(1, "", "a.txt", [](tavlen::lite::FileItem& f) {
    f.set_file_id("FILE-1");
    f.set_pdir_key("\xfe");
  });
  auto dir = serverFileInfo(L"d", dirMeta.get());
  auto file = serverFileInfo(L"f", fileMeta.get());
  kalder::FileInfoFields local;
  local.path = L"l";
  local.type = 'R';
  auto localOnly = kalder::MutableFileInfo::create(local);

  // Folder and parent keys are raw bytes and come out as hex, so 20 bytes of a5 make 40 digits.
  // The file id is returned as the text it is.
  EXPECT_EQ("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5", dirKeyHexOf(dir));
  EXPECT_EQ("0102", dirParentKeyHexOf(dir));
  EXPECT_EQ("FILE-1", fileIdOf(file));
  EXPECT_EQ("fe", fileParentKeyHexOf(file));
  // An entry without cloud metadata and a null entry both give empty text, so callers need no
  // check of their own first.
  for (const auto& info : {localOnly, kalder::FileInfoPtr()}) {
    EXPECT_EQ("", dirKeyHexOf(info));
    EXPECT_EQ("", dirParentKeyHexOf(info));
    EXPECT_EQ("", fileIdOf(info));
    EXPECT_EQ("", fileParentKeyHexOf(info));
  }
  // Asking for the other kind's key gives empty text too, even though both entries carry a cloud
  // record.
  EXPECT_EQ("", fileIdOf(dir));
  EXPECT_EQ("", dirKeyHexOf(file));
}

}  // namespace
