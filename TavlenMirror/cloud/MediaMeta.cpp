#include "cloud/MediaMeta.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <exiv2/exiv2.hpp>

#include "cloud/MediaGps.h"
#include "platform/orbicore/OrbiToolkit.h"
#include "platform/win/codepage.h"

namespace {

constexpr int kStreamGeneral = 0;
constexpr int kStreamVideo = 1;
constexpr int kInfoText = 1;
constexpr int kInfoName = 0;

std::mutex& apiMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
const MediaInfoApi* injected = nullptr;
MediaInfoApi loaded;
bool loadedOk = false;

// The library's table; loaded on first use and tried again after a failure.
const MediaInfoApi* mediaInfo() {
  std::lock_guard<std::mutex> g(apiMutex());
  if (injected) return injected;
  if (loadedOk) return &loaded;
  void* lib = dlopen("libmediainfo.so.0", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  MediaInfoApi api;
  api.create = reinterpret_cast<void* (*)()>(dlsym(lib, "MediaInfo_New"));
  api.open = reinterpret_cast<size_t (*)(void*, const wchar_t*)>(dlsym(lib, "MediaInfo_Open"));
  api.get = reinterpret_cast<const wchar_t* (*)(void*, int, size_t, const wchar_t*, int, int)>(
      dlsym(lib, "MediaInfo_Get"));
  api.close = reinterpret_cast<void (*)(void*)>(dlsym(lib, "MediaInfo_Close"));
  api.destroy = reinterpret_cast<void (*)(void*)>(dlsym(lib, "MediaInfo_Delete"));
  if (!api.create || !api.open || !api.get || !api.close || !api.destroy) {
    dlclose(lib);
    return nullptr;
  }
  loaded = api;  // the library stays loaded for the life of the process
  loadedOk = true;
  return &loaded;
}

// A decimal integer as strtol reads it; throws when there are no digits or it is out of range.
int64_t toInteger(const std::wstring& text) {
  errno = 0;
  wchar_t* end = nullptr;
  const long long v = wcstoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || v > INT32_MAX || v < INT32_MIN)
    throw std::invalid_argument("not a number");
  return v;
}

}  // namespace

void setMediaInfoApiForTesting(const MediaInfoApi* api) {
  std::lock_guard<std::mutex> g(apiMutex());
  injected = api;
}

int parseMediaTime(const std::string& text, int64_t* ms, bool utc) {
  // MediaInfo writes "UTC " in front (older) or " UTC" behind (newer releases).
  static const std::regex form(
      "(UTC )?(\\d{4})\\W(\\d{1,2})\\W(\\d{1,2}) (\\d{1,2})\\W(\\d{1,2})\\W(\\d{1,2})(?: "
      "(\\d{1,3}))?( UTC)?");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return -1;
  auto num = [&](int i) { return m[i].matched ? std::atoi(m[i].str().c_str()) : 0; };
  const int year = num(2);
  if (year <= 1970) {
    *ms = 0;
    return 0;
  }
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = num(3) - 1;
  t.tm_mday = num(4);
  t.tm_hour = num(5);
  t.tm_min = num(6);
  t.tm_sec = num(7);
  t.tm_isdst = 0;
  const time_t local = mktime(&t);
  if (local == static_cast<time_t>(-1)) return -2;
  int64_t seconds = local;
  if (utc || m[1].matched || m[9].matched) {
    time_t ref = 31536000;
    std::tm g{};
    gmtime_r(&ref, &g);
    g.tm_isdst = 0;
    seconds += 31536000 - static_cast<int64_t>(mktime(&g));
  }
  *ms = seconds * 1000 + num(8);
  return 0;
}

void readPictureMeta(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext) {
  auto image = Exiv2::ImageFactory::open(path.native(), true);
  image->readMetadata();
  Exiv2::ExifData& exif = image->exifData();
  for (const char* key :
       {"Exif.Image.DateTime", "Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized"}) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it == exif.end()) continue;
    int64_t ms = 0;
    if (parseMediaTime(it->toString(), &ms, false) == 0) {
      ext.set_take_time(ms);
      break;
    }
  }
  const char* gpsKeys[4] = {"Exif.GPSInfo.GPSLatitudeRef", "Exif.GPSInfo.GPSLatitude",
                            "Exif.GPSInfo.GPSLongitudeRef", "Exif.GPSInfo.GPSLongitude"};
  std::vector<Exiv2::Exifdatum> found;
  for (const char* key : gpsKeys) {
    auto it = exif.findKey(Exiv2::ExifKey(key));
    if (it != exif.end()) found.push_back(*it);
  }
  if (found.size() == 4) {
    auto rationals = [](const Exiv2::Exifdatum& d) {
      std::vector<std::pair<int32_t, int32_t>> parts;
      for (long i = 0; i < d.count(); ++i) {
        const Exiv2::Rational r = d.toRational(i);
        parts.emplace_back(r.first, r.second);
      }
      return parts;
    };
    ext.set_latitude(gpsDecimalDegrees(found[0].toString(), rationals(found[1])));
    ext.set_longitude(gpsDecimalDegrees(found[2].toString(), rationals(found[3])));
  }
  ext.set_width(static_cast<uint32_t>(image->pixelWidth()));
  ext.set_height(static_cast<uint32_t>(image->pixelHeight()));
}

void readVideoMeta(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext) {
  const MediaInfoApi* api = mediaInfo();
  if (!api) return;
  void* handle = api->create();
  if (!handle) return;
  struct Release {
    const MediaInfoApi* api;
    void* handle;
    ~Release() {
      api->close(handle);
      api->destroy(handle);
    }
  } release{api, handle};
  api->open(handle, path.wstring().c_str());
  auto get = [&](int stream, const wchar_t* key) {
    const wchar_t* v = api->get(handle, stream, 0, key, kInfoText, kInfoName);
    return std::wstring(v ? v : L"");
  };
  const std::wstring duration = get(kStreamGeneral, L"Duration");
  if (!duration.empty()) ext.set_long_time(toInteger(duration));
  for (const wchar_t* key : {L"Encoded_Date", L"Tagged_Date"}) {
    int64_t ms = 0;
    if (parseMediaTime(winplat::WideToUtf8(get(kStreamGeneral, key)), &ms, true) == 0) {
      ext.set_take_time(ms);
      break;
    }
  }
  for (const wchar_t* key : {L"com.apple.quicktime.location.ISO6709", L"xyz"}) {
    std::wistringstream in(get(kStreamGeneral, key));
    double lat = 0, lon = 0;
    if (in >> lat >> lon) {
      ext.set_latitude(lat);
      ext.set_longitude(lon);
      break;
    }
  }
  const std::wstring width = get(kStreamVideo, L"Width");
  if (!width.empty()) ext.set_width(static_cast<uint32_t>(toInteger(width)));
  const std::wstring height = get(kStreamVideo, L"Height");
  if (!height.empty()) ext.set_height(static_cast<uint32_t>(toInteger(height)));
  if (ext.has_width() && ext.has_height()) {
    const std::wstring rotation = get(kStreamVideo, L"Rotation");
    if (!rotation.empty() && (toInteger(rotation) / 90) % 2 == 1) {
      const uint32_t w = ext.width();
      ext.set_width(ext.height());
      ext.set_height(w);
    }
  }
}

void fillMediaInfo(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext) {
  try {
    const int kind = OrbiToolkit::file_type(path.toUtf8());
    if (kind == kOrbiFilePicture) readPictureMeta(path, ext);
    if (kind == kOrbiFileVideo) readVideoMeta(path, ext);
  } catch (...) {
    // What was read so far stays; the upload goes on.
  }
}
