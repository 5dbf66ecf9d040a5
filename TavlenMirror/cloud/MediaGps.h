#pragma once
// The signed decimal degrees of one Exif GPS coordinate: its rational components (degrees,
// minutes, seconds, and any further ones at 1/60 of the one before) and its reference text.
//
//   gpsDecimalDegrees("S", {{33, 1}, {52, 1}, {3000, 100}}) == -(33 + 52/60.0 + 30/3600.0)
//
// A component whose denominator is 0 carries no value and is skipped, so a damaged picture
// gives no infinite or undefined position.  "S" and "W" (either case) make it negative.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

double gpsDecimalDegrees(const std::string& reference,
                         const std::vector<std::pair<int32_t, int32_t>>& components);
