#pragma once
// Tavkit image mask: gives a picture the shape of a mask picture (the round and rectangular
// avatars).  The picture is scaled to the mask's size with bicubic interpolation (filtered over
// the source pixels a destination pixel covers when shrinking), takes the mask's alpha pixel for
// pixel, and is written as a PNG file.  Pictures and masks are PNG files.
//
//   Tavkit::ApplyImageMask(L"/tmp/avatar.png", maskPath, L"/tmp/avatar_round.png");
#include <cstdint>
#include <vector>

#include "TavlenFrontend/frontend_export.h"
#include "platform/zentcommon/ZentString.h"

namespace Tavkit {

// 32-bit pixels, bytes R, G, B, A in order, rows top down.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;
};

// Larger pictures are refused before any pixel memory is taken.
constexpr uint32_t kMaxImageSide = 16384;
constexpr uint64_t kMaxImagePixels = 64ull << 20;

// True when the masked picture was written; false (and no output file) when a file cannot be
// read, a size is refused, or the output cannot be written whole.
TAVLEN_FRONTEND_EXPORT bool ApplyImageMask(const CZentStringW& picture, const CZentStringW& mask,
                                           const CZentStringW& output);
bool LoadPng(const CZentStringW& path, RgbaImage* image);
bool CreateScaledBitmap(const RgbaImage& source, uint32_t width, uint32_t height,
                        RgbaImage* scaled);
// True when the file was written whole; a failed write leaves the path as it was.
bool GetEncoderAndSave(const RgbaImage& image, const CZentStringW& path);

}  // namespace Tavkit
