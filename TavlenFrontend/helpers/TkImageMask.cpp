// Tavkit image mask over libpng, with our own bicubic scaling.
#include "TavlenFrontend/helpers/TkImageMask.h"

#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <string>

#include "platform/win/file_api.h"

namespace Tavkit {
namespace {

// Decodes a picture and a mask, resizes the picture to the mask's size, gives it the mask's alpha
// and writes the result. ApplyImageMask runs these steps in order and stops at the first failure,
// so the output path is not touched before both inputs are decoded and scaled. Scaling is done one
// axis at a time: Taps computes the weights for an axis, and CreateScaledBitmap applies them
// across the rows and then down the columns. Pixels travel in RgbaImage, 4 bytes each with no
// padding between rows.
std::string Narrow(const CZentStringW& text) { return Util::Convert::Utf8FromWS(text.Std()).Std(); }

// The cubic convolution kernel with a = -0.5 (Catmull-Rom).
double Cubic(double x) {
  // The result is 1 at 0 and 0 at 1 and 2, so without shrinking, a position exactly on a source
  // pixel takes that pixel alone. Between 1 and 2 it is negative, which is why weighted sums can
  // leave the range 0 to 255.
  x = std::fabs(x);
  if (x < 1) return (1.5 * x - 2.5) * x * x + 1;
  if (x < 2) return ((-0.5 * x + 2.5) * x - 4) * x + 2;
  return 0;
}

// Weights of the source pixels for each destination pixel along one axis.
struct Tap {
  // May be negative, and the weights may run past the last source pixel; whoever uses a tap must
  // clamp the index.
  int first = 0;
  std::vector<double> weights;
};

// Both sizes must be above zero, which CreateScaledBitmap checks before calling.
std::vector<Tap> Taps(uint32_t source, uint32_t destination) {
  std::vector<Tap> taps(destination);
  const double scale = static_cast<double>(destination) / source;
  // Shrinking widens the kernel over the source pixels one destination pixel covers.
  const double stretch = scale < 1 ? 1 / scale : 1;
  const double support = 2 * stretch;
  for (uint32_t d = 0; d < destination; ++d) {
    // The halves align pixel centres instead of edges. Going from 4 pixels to 2, destination 0 has
    // its centre at 0.5, midway between source pixels 0 and 1; with support 4 its taps run from -3
    // to 4.
    const double centre = (d + 0.5) / scale - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    const int last = static_cast<int>(std::floor(centre + support));
    Tap& tap = taps[d];
    tap.first = first;
    double sum = 0;
    for (int s = first; s <= last; ++s) {
      double w = Cubic((s - centre) / stretch);
      tap.weights.push_back(w);
      sum += w;
    }
    // Dividing by the sum makes the weights add up to 1, so an area of one colour keeps that
    // colour.
    if (sum != 0) {
      for (double& w : tap.weights) w /= sum;
    }
  }
  return taps;
}

uint8_t Clamp(double v) {
  // The limits are applied before the cast because converting an out-of-range double to uint8_t is
  // undefined.
  return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v))));
}

}  // namespace

bool LoadPng(const CZentStringW& path, RgbaImage* image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, Narrow(path).c_str())) return false;
  // Only the header has been read at this point. A side of 16384 passes on its own, but 16384 by
  // 16384 is 268435456 pixels, above the limit of 67108864, and is refused.
  if (png.width == 0 || png.height == 0 || png.width > kMaxImageSide ||
      png.height > kMaxImageSide ||
      static_cast<uint64_t>(png.width) * png.height > kMaxImagePixels) {
    // A read that has begun but is not finished still holds libpng's state, which must be released
    // here.
    png_image_free(&png);
    return false;
  }
  // Must be set before PNG_IMAGE_SIZE, which depends on it. It also makes libpng deliver other PNG
  // kinds as 8-bit RGBA.
  png.format = PNG_FORMAT_RGBA;
  image->width = png.width;
  image->height = png.height;
  image->pixels.assign(PNG_IMAGE_SIZE(png), 0);
  if (!png_image_finish_read(&png, nullptr, image->pixels.data(), 0, nullptr)) {
    png_image_free(&png);
    return false;
  }
  return true;
}

bool CreateScaledBitmap(const RgbaImage& source, uint32_t width, uint32_t height,
                        RgbaImage* scaled) {
  if (source.width == 0 || source.height == 0 || width == 0 || height == 0) return false;
  // Colour is interpolated premultiplied, so that transparent pixels lend no colour.
  const std::vector<Tap> across = Taps(source.width, width);
  const std::vector<Tap> down = Taps(source.height, height);
  // The result of the first pass, with the new width and the old height. Doubles keep it unrounded
  // and unclamped until the second pass.
  std::vector<double> rows(static_cast<size_t>(source.height) * width * 4);
  for (uint32_t y = 0; y < source.height; ++y) {
    const uint8_t* in = &source.pixels[static_cast<size_t>(y) * source.width * 4];
    for (uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      const Tap& tap = across[x];
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        // Indexes outside the row are pulled to its ends, so the edge pixel is repeated.
        const int sx =
            std::min<int>(std::max(tap.first + static_cast<int>(k), 0), source.width - 1);
        const uint8_t* p = in + static_cast<size_t>(sx) * 4;
        const double alpha = p[3] / 255.0;
        for (int c = 0; c < 3; ++c) acc[c] += tap.weights[k] * p[c] * alpha;
        acc[3] += tap.weights[k] * p[3];
      }
      std::copy(acc, acc + 4, &rows[(static_cast<size_t>(y) * width + x) * 4]);
    }
  }
  scaled->width = width;
  scaled->height = height;
  scaled->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const Tap& tap = down[y];
    for (uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < tap.weights.size(); ++k) {
        const int sy =
            std::min<int>(std::max(tap.first + static_cast<int>(k), 0), source.height - 1);
        const double* p = &rows[(static_cast<size_t>(sy) * width + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += tap.weights[k] * p[c];
      }
      uint8_t* out = &scaled->pixels[(static_cast<size_t>(y) * width + x) * 4];
      // Undoes the premultiplication: red 200 at alpha 128 was carried as about 100.4, and 100.4 *
      // 255 / 128 gives 200 again. Alpha 0 has no colour to recover and would divide by zero, so
      // the colour becomes 0.
      const double alpha = std::min(255.0, std::max(0.0, acc[3]));
      out[3] = Clamp(alpha);
      for (int c = 0; c < 3; ++c) out[c] = alpha > 0 ? Clamp(acc[c] * 255.0 / alpha) : 0;
    }
  }
  return true;
}

bool GetEncoderAndSave(const RgbaImage& image, const CZentStringW& path) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  // Written beside the target and moved over it once whole: a failed write leaves neither a
  // half-written avatar nor harm to what the path named before.
  png_alloc_size_t size = 0;
  // With a null buffer this call only reports the size needed; the second call fills the buffer
  // and sets size to the bytes written.
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
    return false;
  std::string bytes(size, '\0');
  if (!png_image_write_to_memory(&png, &bytes[0], &size, 0, image.pixels.data(), 0, nullptr))
    return false;
  bytes.resize(size);
  return winplat::ReplaceFileContents(Narrow(path), bytes, 0644) == 0;
}

bool ApplyImageMask(const CZentStringW& picture, const CZentStringW& mask,
                    const CZentStringW& output) {
  RgbaImage maskImage, pictureImage, scaled;
  if (!LoadPng(mask, &maskImage)) return false;
  if (!LoadPng(picture, &pictureImage)) return false;
  if (!CreateScaledBitmap(pictureImage, maskImage.width, maskImage.height, &scaled)) return false;
  // Starts at the first alpha byte and steps one pixel at a time. Both images have the mask's
  // size, so i names the same pixel in each; the picture's own alpha is not kept.
  for (size_t i = 3; i < scaled.pixels.size(); i += 4) scaled.pixels[i] = maskImage.pixels[i];
  return GetEncoderAndSave(scaled, output);
}

}  // namespace Tavkit
