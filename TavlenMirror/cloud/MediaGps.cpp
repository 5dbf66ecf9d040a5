#include "cloud/MediaGps.h"

#include <cmath>

double gpsDecimalDegrees(const std::string& reference,
                         const std::vector<std::pair<int32_t, int32_t>>& components) {
  double degrees = 0;
  for (size_t n = 0; n < components.size(); ++n) {
    const auto& c = components[n];
    if (c.second == 0) continue;
    degrees += static_cast<double>(c.first) / static_cast<double>(c.second) *
               std::pow(1.0 / 60.0, static_cast<double>(n));
  }
  if (!reference.empty() &&
      (reference[0] == 's' || reference[0] == 'S' || reference[0] == 'w' || reference[0] == 'W')) {
    degrees = -degrees;
  }
  return degrees;
}
