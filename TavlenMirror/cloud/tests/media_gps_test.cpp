// Exif GPS coordinates to signed decimal degrees: the component weights, the reference's
// sign, and components without a denominator.
#include <gtest/gtest.h>

#include <cmath>

#include "cloud/MediaGps.h"

namespace {

// Checks the conversion against hand-computed sums: component n is divided by 60 to the power n,
// counted from 0, and S or W in either case makes the result negative.
TEST(MediaGps, ComponentsWeighedAndSignedByTheReference) {
  struct Case {
    const char* ref;
    std::vector<std::pair<int32_t, int32_t>> value;
    double degrees;
  } cases[] = {
      {"N", {{37, 1}, {20, 1}, {3000, 100}}, 37 + 20 / 60.0 + 30 / 3600.0},
      {"s", {{33, 1}, {52, 1}, {0, 1}}, -(33 + 52 / 60.0)},
      {"W", {{122, 1}, {30, 2}}, -(122 + 15 / 60.0)},
      {"e", {{1, 2}}, 0.5},
      {"", {{10, 1}, {0, 1}, {0, 1}, {60, 1}}, 10 + 60 / 216000.0},
  };
  for (const auto& c : cases)
    EXPECT_NEAR(c.degrees, gpsDecimalDegrees(c.ref, c.value), 1e-9) << c.ref;
}

// A skipped component still keeps its place: 36 counts as seconds after the dropped minutes,
// giving 48.01.
TEST(MediaGps, AComponentWithoutDenominatorIsSkipped) {
  const double d = gpsDecimalDegrees("N", {{48, 1}, {30, 0}, {36, 1}});
  EXPECT_TRUE(std::isfinite(d));
  EXPECT_NEAR(48 + 36 / 3600.0, d, 1e-9);
  EXPECT_EQ(0, gpsDecimalDegrees("S", {{0, 0}, {0, 0}}));
}

}  // namespace
