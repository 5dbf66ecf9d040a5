#pragma once
// The fixed text metric of the element tree and the display scale.
//
// Text is measured as kCharWidth pixels per UTF-16 code unit and kLineHeight pixels per line,
// whatever font a backend draws with, so that layouts give the same geometry everywhere and
// tests read exact rectangles.  Auto-sized elements add their padding (and a check box its box).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/win/win_types.h"

namespace veld {

constexpr LONG kCharWidth = 7;
constexpr LONG kLineHeight = 16;
constexpr LONG kCheckBoxSize = 16;
constexpr LONG kCheckBoxGap = 8;  // between the box and its text
// Coordinates and sizes from layouts and callers are kept within this many pixels, so that no
// sum of them overflows.
constexpr LONG kMaxCoordinate = 1000000;
inline LONG ClampCoordinate(int64_t v) {
  return static_cast<LONG>(v < -kMaxCoordinate  ? -kMaxCoordinate
                           : v > kMaxCoordinate ? kMaxCoordinate
                                                : v);
}

// Rich text: "<a>", "<font ...>" and "<b>" with their ends are markup; "<a>...</a>" are the
// links a user can click (704 with "nIndex", "strLabel", "strText").  Other text, "<" included,
// stands as written.
std::wstring PlainText(const std::wstring& text);
// The length of the markup tag that starts at i, 0 when none does.
size_t MarkupTagAt(const std::wstring& text, size_t i);
std::vector<std::wstring> LinkLabels(const std::wstring& text);

// Width and height of a text (its plain text): the longest line and the number of lines ("\n"
// separates).
void MeasureText(const std::wstring& text, LONG* width, LONG* height);

}  // namespace veld
