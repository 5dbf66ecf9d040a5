#pragma once
// Tavkit display formatting: sizes, capacity, speeds, dates, durations, remaining validity and
// the text of a failed operation.  Units are binary (1 KB = 1024 bytes); dates are local time.
//
//   CZentStringW text;
//   Tavkit::FormatFileSize1(1024, text);   // "1.0KB"
//   Tavkit::FormatSpeed3(20479, text);     // "19KB/s" (whole numbers truncate)
#include <cstdint>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace Tavkit {

// The UI operations whose failures the message boxes report.
enum Operation_Type : int32_t {
  OT_UNKNOWN = 0,
  OT_DELETE = 1,
  OT_RENAME = 2,
  OT_MOVE = 3,
  OT_COPY = 4,
  OT_UPLOAD = 5,
  OT_DOWNLOAD = 6,
};

TAVLEN_FRONTEND_EXPORT void FormatFileSize0(uint64_t size, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatFileSize1(uint64_t size, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatFileSize2(uint64_t size, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatCapacity(uint64_t used, uint64_t total, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatSpeed(uint32_t speed, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatSpeedUnit(uint32_t speed, CZentStringW& value,
                                            CZentStringW& unit);
TAVLEN_FRONTEND_EXPORT void FormatSpeed3(uint32_t speed, CZentStringW& text);
// 1, or 0 when the time cannot be converted (the text is then unchanged, except that
// FormatNoteAbstractTime empties it first).
TAVLEN_FRONTEND_EXPORT int FormatDateTime(int64_t utcMs, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT int FormatDateTimeToDay(int64_t utcMs, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT int FormatDateTimeToMin(int64_t utcMs, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT int FormatNoteAbstractTime(int64_t utcMs, CZentStringW& text);
// "mm:ss" or "hh:mm:ss"; 0 and the unknown-duration text for a duration of 0 or less.
TAVLEN_FRONTEND_EXPORT int FormatMediaDurationTime(int64_t ms, CZentStringW& text);
TAVLEN_FRONTEND_EXPORT void FormatSecondToDigitalTime(uint32_t seconds, CZentStringW& text);
// Days, or hours (at least 1), until the expiry.
TAVLEN_FRONTEND_EXPORT int FormatValidTime(int64_t expiryUtcMs, CZentStringW& text);
// The text a message box shows for a failed operation: the message when there is one, else the
// configuration centre's text for the error code, else a general text naming the code.  An
// error code of 0 with no message leaves the text as the caller gave it.  refresh is 1 when an
// open box's text is being replaced; the wording is the same.
TAVLEN_FRONTEND_EXPORT void FormatErrorCode(CZentStringW& text, Operation_Type type, int errorCode,
                                            CZentStringW message, int refresh);

}  // namespace Tavkit
