// Media metadata of uploads: a small JPEG and MP4 made here (TZ=UTC), the media-time texts,
// a MediaInfo table put in place (rotation, location, a broken duration) and no table at all.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>

#include <exiv2/exiv2.hpp>

#include "cloud/MediaMeta.h"
#include "cloud/tests/cloud_fixture.h"
#include "platform/win/codepage.h"

namespace {

// Builds tiny JPEG and MP4 files byte by byte, has fillMediaInfo read them and compares the fields
// it sets. Pictures get their Exif tags through Exiv2 first; videos go either through the
// MediaInfo library or through a scripted function table that answers from gAnswers. That map and
// the delete counter are global, so a test sets them before each reading, and the fixture takes
// the table out afterwards. Both file formats store numbers with the high byte first, which the
// two put helpers here take care of.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v & 255));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xffff);
}

// A JPEG with frame and scan headers and no picture data worth decoding: enough for a
// metadata reader, which never decodes.
std::string tinyJpeg(unsigned width, unsigned height) {
  // The explicit lengths in these string constructors matter where the bytes include a zero, as in
  // the scan header below, because a plain literal would be cut there.
  std::string j("\xFF\xD8", 2);
  j += std::string("\xFF\xC0", 2);
  // Segment lengths count their own two bytes: 2 + 1 + 2 + 2 + 1 and three components of 3 bytes
  // make 17. The scan header's 12 is 2 + 1 + 3 * 2 + 3.
  put16(j, 17);
  j.push_back(8);
  // The frame header stores the height before the width, the reverse of this function's
  // parameters.
  put16(j, height);
  put16(j, width);
  j.push_back(3);
  for (int c = 1; c <= 3; ++c) j += std::string{static_cast<char>(c), 0x11, 0};
  j += std::string("\xFF\xDA", 2);
  put16(j, 12);
  j.push_back(3);
  for (int c = 1; c <= 3; ++c) j += std::string{static_cast<char>(c), 0};
  j += std::string("\x00\x3F\x00", 3);
  j += std::string("\x12\x34\x56\x78", 4);
  j += std::string("\xFF\xD9", 2);
  return j;
}

std::string box(const char* type, const std::string& body) {
  std::string b;
  // The size covers its own four bytes and the four of the type, so an empty body gives 8. Types
  // must be exactly four characters, which is why "url " ends in a space.
  put32(b, static_cast<uint32_t>(8 + body.size()));
  return b + type + body;
}

// An MP4 header without media samples: a 5 s, 640x480 video track created 2015-06-01 12:34:56 UTC.
std::string tinyMp4() {
  // Unix seconds plus the distance from 1904 to 1970. The sum, 3516006896, still fits in an
  // unsigned 32-bit field but not in a signed one.
  const uint32_t created = 1433162096u + 2082844800u;  // seconds since 1904
  std::string mvhd(4, '\0');
  put32(mvhd, created);
  put32(mvhd, created);
  // 1000 units per second and a length of 5000 units make the 5 s that the test reads back as 5000
  // ms.
  put32(mvhd, 1000);
  put32(mvhd, 5000);
  put32(mvhd, 0x00010000);
  put16(mvhd, 0x0100);
  mvhd += std::string(10, '\0');
  const uint32_t matrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (uint32_t m : matrix) put32(mvhd, m);
  mvhd += std::string(24, '\0');
  put32(mvhd, 2);
  std::string tkhd("\0\0\0\3", 4);
  put32(tkhd, created);
  put32(tkhd, created);
  put32(tkhd, 1);
  put32(tkhd, 0);
  put32(tkhd, 5000);
  tkhd += std::string(8, '\0');
  put16(tkhd, 0);
  put16(tkhd, 0);
  put16(tkhd, 0);
  put16(tkhd, 0);
  for (uint32_t m : matrix) put32(tkhd, m);
  // Track sizes are 16.16 fixed point, hence the shift; the sample entry further down repeats them
  // as plain 16-bit numbers.
  put32(tkhd, 640u << 16);
  put32(tkhd, 480u << 16);
  std::string mdhd(4, '\0');
  put32(mdhd, created);
  put32(mdhd, created);
  put32(mdhd, 1000);
  put32(mdhd, 5000);
  put16(mdhd, 0x55c4);
  put16(mdhd, 0);
  std::string hdlr(8, '\0');
  hdlr += "vide";
  hdlr += std::string(12, '\0');
  hdlr += std::string("Video\0", 6);
  std::string avc1(6, '\0');
  put16(avc1, 1);
  avc1 += std::string(16, '\0');
  put16(avc1, 640);
  put16(avc1, 480);
  put32(avc1, 0x00480000);
  put32(avc1, 0x00480000);
  put32(avc1, 0);
  put16(avc1, 1);
  avc1 += std::string(32, '\0');
  put16(avc1, 0x18);
  put16(avc1, 0xffff);
  std::string stsd(4, '\0');
  put32(stsd, 1);
  stsd += box("avc1", avc1);
  // Zeroed version, flags and entry count: the sample tables are present but list no samples, in
  // keeping with the empty mdat at the end.
  std::string empty8(8, '\0');
  std::string stsz(12, '\0');
  // Boxes are put together from the inside out, because a parent's size can only be written once
  // its children are complete.
  const std::string stbl = box("stsd", stsd) + box("stts", empty8) + box("stsc", empty8) +
                           box("stsz", stsz) + box("stco", empty8);
  std::string vmhd("\0\0\0\1", 4);
  vmhd += std::string(8, '\0');
  std::string dref(4, '\0');
  put32(dref, 1);
  dref += box("url ", std::string("\0\0\0\1", 4));
  const std::string minf = box("vmhd", vmhd) + box("dinf", box("dref", dref)) + box("stbl", stbl);
  const std::string mdia = box("mdhd", mdhd) + box("hdlr", hdlr) + box("minf", minf);
  const std::string trak = box("tkhd", tkhd) + box("mdia", mdia);
  std::string ftyp = "isom";
  put32(ftyp, 512);
  ftyp += "isomiso2avc1mp41";
  return box("ftyp", ftyp) + box("moov", box("mvhd", mvhd) + box("trak", trak)) + box("mdat", "");
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A MediaInfo stand-in answering from a map of "stream:parameter" texts.
std::map<std::wstring, std::wstring> gAnswers;
int gOpened = 0, gDeleted = 0;
const MediaInfoApi kScripted = [] {
  MediaInfoApi api;
  api.create = []() -> void* { return &gAnswers; };
  api.open = [](void*, const wchar_t*) -> size_t {
    ++gOpened;
    return 1;
  };
  // Keys join stream number and parameter, so the width of stream 1 is looked up as "1:Width". An
  // unknown key gives an empty text, not null. The returned pointer belongs to the map and lasts
  // until gAnswers is replaced.
  api.get = [](void*, int stream, size_t, const wchar_t* parameter, int, int) -> const wchar_t* {
    auto it = gAnswers.find(std::to_wstring(stream) + L":" + parameter);
    return it == gAnswers.end() ? L"" : it->second.c_str();
  };
  api.close = [](void*) {};
  api.destroy = [](void*) { ++gDeleted; };
  return api;
}();

}  // namespace

class MediaMeta : public ::testing::Test {
 protected:
  void SetUp() override {
    // Exif times name no zone; with UTC fixed, 12:34:56 gives the same milliseconds on any
    // machine.
    setenv("TZ", "UTC", 1);
    tzset();
    folder_ = cloudtest::makeTempDir("cloud-media");
  }
  void TearDown() override {
    setMediaInfoApiForTesting(nullptr);
    cloudtest::removeTree(folder_);
  }
  std::string folder_;
};

TEST_F(MediaMeta, APictureGivesItsTimePlaceAndSize) {
  const std::string path = folder_ + "/photo.JPG";
  writeFile(path, tinyJpeg(64, 48));
  {
    auto image = Exiv2::ImageFactory::open(path);
    Exiv2::ExifData exif;
    exif["Exif.Image.DateTime"] = "2015:06:01 12:34:56";
    // The two dates differ on purpose: the expected time below is that of DateTime, so
    // DateTimeOriginal must not win.
    exif["Exif.Photo.DateTimeOriginal"] = "2001:01:01 00:00:00";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "S";
    exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    exif["Exif.GPSInfo.GPSLatitude"].setValue("33/1 52/1 3000/100");
    exif["Exif.GPSInfo.GPSLongitudeRef"] = "E";
    exif["Exif.GPSInfo.GPSLongitude"].setValue("151/1 12/1 0/1");
    image->setExifData(exif);
    image->writeMetadata();
  }
  tavlen::lite::FileExtInfo ext;
  fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(path)), ext);
  EXPECT_EQ(1433162096000, ext.take_time());
  // 3000/100 are 30 seconds, and the S reference makes the latitude negative.
  EXPECT_NEAR(-(33 + 52 / 60.0 + 30 / 3600.0), ext.latitude(), 1e-9);
  EXPECT_NEAR(151.2, ext.longitude(), 1e-9);
  EXPECT_EQ(64u, ext.width());
  EXPECT_EQ(48u, ext.height());
}

TEST_F(MediaMeta, APictureWithoutAPositionReferenceGetsNoPositionAndADamagedOneNothing) {
  const std::string path = folder_ + "/half.jpeg";
  writeFile(path, tinyJpeg(8, 8));
  {
    auto image = Exiv2::ImageFactory::open(path);
    Exiv2::ExifData exif;
    // An all-zero date still counts as a time: the field is set, with the value 0.
    exif["Exif.Image.DateTime"] = "0000:00:00 00:00:00";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    exif["Exif.GPSInfo.GPSLatitude"].setValue("1/1 0/1 0/1");
    // The longitude has no reference, and that costs the latitude too, although its own reference
    // is there: a position is set whole or not at all.
    exif["Exif.GPSInfo.GPSLongitude"] = Exiv2::URationalValue();
    exif["Exif.GPSInfo.GPSLongitude"].setValue("2/1 0/1 0/1");
    image->setExifData(exif);
    image->writeMetadata();
  }
  tavlen::lite::FileExtInfo ext;
  fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(path)), ext);
  EXPECT_TRUE(ext.has_take_time());
  EXPECT_EQ(0, ext.take_time());
  EXPECT_FALSE(ext.has_latitude());
  EXPECT_EQ(8u, ext.width());

  writeFile(folder_ + "/broken.jpg", "not a picture");
  tavlen::lite::FileExtInfo none;
  fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(folder_ + "/broken.jpg")), none);
  // A size of 0 bytes means that not a single field was set.
  EXPECT_EQ(0u, none.ByteSizeLong());
}

TEST_F(MediaMeta, AVideoMadeHereIsReadByMediaInfo) {
  const std::string path = folder_ + "/clip.mp4";
  writeFile(path, tinyMp4());
  tavlen::lite::FileExtInfo ext;
  fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(path)), ext);
  EXPECT_EQ(5000, ext.long_time());
  EXPECT_EQ(1433162096000, ext.take_time());
  EXPECT_EQ(640u, ext.width());
  EXPECT_EQ(480u, ext.height());
}

// The scripted table needs no file, so the paths may point nowhere; the .mov ending is enough to
// have them handled as video. A rotation of 90 swaps 1920x1080 to 1080x1920, while 180 leaves it
// alone. The second row shows that Tagged_Date serves when Encoded_Date is missing, and that the
// zone may stand before or after the time.
TEST_F(MediaMeta, VideoFieldsComeFromTheTableInPlace) {
  setMediaInfoApiForTesting(&kScripted);
  struct Case {
    std::map<std::wstring, std::wstring> answers;
    int64_t duration, taken;
    uint32_t width, height;
    double latitude, longitude;
  } cases[] = {
      {{{L"0:Duration", L"5000.000"},
        {L"0:Encoded_Date", L"UTC 2015-06-01 12:34:56"},
        {L"0:com.apple.quicktime.location.ISO6709", L"+37.3349-122.0090+000.000/"},
        {L"1:Width", L"1920"},
        {L"1:Height", L"1080"},
        {L"1:Rotation", L"90.000"}},
       5000,
       1433162096000,
       1080,
       1920,
       37.3349,
       -122.009},
      {{{L"0:Tagged_Date", L"2015-06-01 12:34:56 UTC"},
        {L"0:xyz", L"-1.5+2.25/"},
        {L"1:Width", L"1920"},
        {L"1:Height", L"1080"},
        {L"1:Rotation", L"180"}},
       -1,
       1433162096000,
       1920,
       1080,
       -1.5,
       2.25},
      // A duration that is no number ends the gathering: nothing after it is set.
      {{{L"0:Duration", L"abc"},
        {L"0:Encoded_Date", L"UTC 2015-06-01 12:34:56"},
        {L"1:Width", L"10"}},
       -1,
       -1,
       0,
       0,
       0,
       0},
  };
  for (const auto& c : cases) {
    gAnswers = c.answers;
    gDeleted = 0;
    tavlen::lite::FileExtInfo ext;
    fillMediaInfo(kalder::FilePath(L"/nowhere/v.mov"), ext);
    // The -1 in the table stands for a field that was not set; width, height and position fall
    // back to their default of 0.
    EXPECT_EQ(c.duration, ext.has_long_time() ? ext.long_time() : -1);
    EXPECT_EQ(c.taken, ext.has_take_time() ? ext.take_time() : -1);
    EXPECT_EQ(c.width, ext.width());
    EXPECT_EQ(c.height, ext.height());
    EXPECT_NEAR(c.latitude, ext.latitude(), 1e-9);
    EXPECT_NEAR(c.longitude, ext.longitude(), 1e-9);
    EXPECT_EQ(1, gDeleted);  // the handle is deleted also when the gathering ends early
  }
  tavlen::lite::FileExtInfo other;
  fillMediaInfo(kalder::FilePath(L"/nowhere/notes.txt"), other);
  EXPECT_EQ(0u, other.ByteSizeLong());
}

TEST_F(MediaMeta, MediaTimesParseInTheirTwoFormsOnly) {
  int64_t ms = -5;
  EXPECT_EQ(0, parseMediaTime("2015:06:01 12:34:56", &ms, false));
  EXPECT_EQ(1433162096000, ms);
  // With the flag set, the date uses dashes and a number after the time adds milliseconds: 5 turns
  // ...096000 into ...096005.
  EXPECT_EQ(0, parseMediaTime("2015-06-01 12:34:56 5", &ms, true));
  EXPECT_EQ(1433162096005, ms);
  // The epoch itself is a valid result of 0, so only the return code tells success from failure.
  EXPECT_EQ(0, parseMediaTime("1970:01:01 00:00:00", &ms, false));
  EXPECT_EQ(0, ms);
  ms = 7;
  for (const char* bad : {"", "2015-06-01", "2015-06-01T12:34:56", "x2015-06-01 12:34:56"}) {
    EXPECT_EQ(-1, parseMediaTime(bad, &ms, false)) << bad;
    // A failed parse leaves the caller's value as it was.
    EXPECT_EQ(7, ms);
  }
}

TEST_F(MediaMeta, DamagedPicturesAndVideosEndTheGatheringQuietly) {
  std::string whole = tinyJpeg(16, 16);
  {
    const std::string path = folder_ + "/seed.jpg";
    writeFile(path, whole);
    auto image = Exiv2::ImageFactory::open(path);
    Exiv2::ExifData exif;
    exif["Exif.Image.DateTime"] = "2015:06:01 12:34:56";
    exif["Exif.GPSInfo.GPSLatitudeRef"] = "N";
    exif["Exif.GPSInfo.GPSLatitude"] = Exiv2::URationalValue();
    exif["Exif.GPSInfo.GPSLatitude"].setValue("1/0 2/1 3/1");
    image->setExifData(exif);
    image->writeMetadata();
    std::ifstream in(path, std::ios::binary);
    // Takes back the file as Exiv2 wrote it, so the damage below also hits the Exif data,
    // including a latitude with a zero denominator.
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string mp4 = tinyMp4();
  uint32_t noise = 12345;
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    std::string damaged = whole.substr(0, cut);
    // Overwrites every 13th byte of the second half: a cut at 28 changes bytes 14 and 27. The
    // fixed seed and the wrapping 32-bit arithmetic give the same damage on each run.
    for (size_t i = cut / 2; i < damaged.size(); i += 13)
      damaged[i] = static_cast<char>(noise = noise * 1103515245 + 12345);
    writeFile(folder_ + "/d.jpg", damaged);
    tavlen::lite::FileExtInfo ext;
    fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(folder_ + "/d.jpg")), ext);
    // The video prefix grows three times as fast and stops at the full length; the first round,
    // with a cut of 0, tries two empty files.
    writeFile(folder_ + "/d.mp4", mp4.substr(0, std::min(cut * 3, mp4.size())));
    fillMediaInfo(kalder::FilePath(winplat::Utf8ToWide(folder_ + "/d.mp4")), ext);
  }
  // The fields are left unchecked, since they depend on where the damage fell. Getting here means
  // that no call crashed or let an exception out.
  SUCCEED();
}
