#pragma once
// What a picture or video says about itself, for the cloud record of an upload: capture time,
// place, pixel size and (videos) duration, in the upload's tavlen::lite::FileExtInfo.
// Pictures are read with Exiv2; videos with MediaInfo, loaded at run time
// (dlopen "libmediainfo.so.0") through a table of its C functions that tests may replace.
// Nothing here fails outward: an error ends the gathering and keeps the fields set so far;
// without MediaInfo the video fields stay empty.
//
//   tavlen::lite::FileExtInfo ext;
//   fillMediaInfo(kalder::FilePath(L"/home/u/Sync/clip.mp4"), ext);
#include <cstddef>
#include <cstdint>
#include <string>

#include "kalderCore/public/common/FilePath.h"
#include "tavlen_lite_message.pb.h"

// The C functions of MediaInfo that the video reader calls.
struct MediaInfoApi {
  void* (*create)() = nullptr;                                  // MediaInfo_New
  size_t (*open)(void* handle, const wchar_t* path) = nullptr;  // MediaInfo_Open
  // MediaInfo_Get (handle, stream kind, stream number, parameter, info kind, search kind)
  const wchar_t* (*get)(void* handle, int stream, size_t number, const wchar_t* parameter, int info,
                        int search) = nullptr;
  void (*close)(void* handle) = nullptr;    // MediaInfo_Close
  void (*destroy)(void* handle) = nullptr;  // MediaInfo_Delete
};

// Puts a table in place (null: the library again, loaded when first needed).  For tests.
void setMediaInfoApiForTesting(const MediaInfoApi* api);

void fillMediaInfo(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext);
void readPictureMeta(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext);
void readVideoMeta(const kalder::FilePath& path, tavlen::lite::FileExtInfo& ext);

// "[UTC ]YYYY?M?D h?m?s[ ms][ UTC]" (any non-word separators) to ms since 1970: 0 on success,
// -1 when the text has another form, -2 when the calendar conversion fails.  Without a UTC
// mark (and utc false) the time is local; a year up to 1970 gives 0.
int parseMediaTime(const std::string& text, int64_t* ms, bool utc);
