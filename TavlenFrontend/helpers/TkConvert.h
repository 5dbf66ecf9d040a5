#pragma once
// Tavkit conversions: the service's millisecond clock to and from calendar times, bytes to and
// from hexadecimal text, URL escaping and local file URIs, base64 text to a file, splitting.
//
// Times: "UTC milliseconds" count from 1970-01-01 UTC; a FILETIME counts 100 ns from 1601.
// UtcToFileTime gives the local time as a FILETIME; SystemTimeToUtc and FileTimeToUtc take a
// local time back.  GetSystemTime is UTC minus the local zone's offset, the value the UI stores
// in its options and compares with others of its kind (not true UTC).
//
//   CZentStringW uri;
//   Tavkit::FilePathToLocalURI(L"/home/bob/a b", uri);   // "file:///home/bob/a%20b"
#include <cstdint>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace Tavkit {

TAVLEN_FRONTEND_EXPORT FILETIME UtcToFileTime(const int64_t& utcMs);
TAVLEN_FRONTEND_EXPORT int UtcToSystemTime(int64_t utcMs, SYSTEMTIME& st);
TAVLEN_FRONTEND_EXPORT int64_t SystemTimeToUtc(const SYSTEMTIME& localTime);
// Converts the argument itself from local time to UTC.
TAVLEN_FRONTEND_EXPORT int64_t FileTimeToUtc(FILETIME& localTime);
TAVLEN_FRONTEND_EXPORT FILETIME FileTimeToMilliseconds(const FILETIME& ft);
TAVLEN_FRONTEND_EXPORT int64_t GetSystemTime();
// "year-month-day hour:minute:second" (local); 0 for a text of only "0", "-", ":" and blanks.
TAVLEN_FRONTEND_EXPORT int64_t GetTimeFromDateStr(const CZentStringA& text);
// "month/day/year hour:minute:second" (local) to seconds since 1970; -1 on failure.
TAVLEN_FRONTEND_EXPORT int64_t convert_string_to_time_t(const CZentStringA& text);

TAVLEN_FRONTEND_EXPORT CZentStringW ByteToString(const unsigned char* bytes, int count);
TAVLEN_FRONTEND_EXPORT int StringToByte(const CZentStringW& hex, unsigned char* buffer, int count);

TAVLEN_FRONTEND_EXPORT int UrlEncode(const CZentStringW& text, CZentStringW& result);
// 0 on a "%" without two hex digits behind it; the result is then left as it was.
TAVLEN_FRONTEND_EXPORT int UrlDecode(const CZentStringW& text, CZentStringW& result);
TAVLEN_FRONTEND_EXPORT int IsLocalURI(const CZentStringW& text);
TAVLEN_FRONTEND_EXPORT int LocalURIToFilePath(const CZentStringW& uri, CZentStringW& path);
TAVLEN_FRONTEND_EXPORT int FilePathToLocalURI(const CZentStringW& path, CZentStringW& uri);

// 1 when the file was created and every decoded byte written; 0 otherwise.
TAVLEN_FRONTEND_EXPORT int WriteBase64BufferToFile(const CZentStringW& base64,
                                                   const CZentStringW& path);
// size: in the capacity of output (ignored when output is null), out the decoded length.
// 1 when every decoded byte was written.
int DecodeBase64(const unsigned char* input, size_t length, unsigned char* output, size_t& size);

TAVLEN_FRONTEND_EXPORT void SplitString(const CZentStringW& text, const CZentStringW& separator,
                                        std::vector<CZentStringW>& parts);

}  // namespace Tavkit
