// The QR picture: libqrencode makes the modules, libpng writes them, into memory.
#include <png.h>
#include <qrencode.h>

#include <vector>

#include "platform/gatewise/Gatewise.h"

namespace gatewise {
namespace {

// Measured in modules, so the border grows with scale: at scale 4 it is 16 pixels wide on each
// side.
constexpr int kQuietModules = 4;

// libpng hands over the file in pieces and calls this for each one; the io pointer is the string
// given to png_set_write_fn.
void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void Flush(png_structp) {}

}  // namespace

// Returns an empty string on every failure. A symbol 21 modules wide at scale 4 gives (21 + 8) * 4
// = 116 pixels a side.
std::string DrawQrPng(const std::string& text, int scale) {
  if (text.empty() || scale < 1 || scale > 32) return std::string();
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!code) return std::string();
  const int modules = code->width;
  const int side = (modules + 2 * kQuietModules) * scale;
  std::vector<png_byte> row(static_cast<size_t>(side));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports an error by jumping back to this setjmp with a nonzero value, so failures in
  // the calls below also end here, where both libraries' objects are freed.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    QRcode_free(code);
    return std::string();
  }
  png_set_write_fn(png, &out, &Append, &Flush);
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < side; ++y) {
    int my = y / scale - kQuietModules;
    for (int x = 0; x < side; ++x) {
      int mx = x / scale - kQuietModules;
      // The range tests come first because border pixels have no module to index. At scale 4, x =
      // 15 gives mx = -1 and x = 16 gives 0. Bit 0 of a module is its colour; the other bits
      // describe its role.
      bool dark = mx >= 0 && my >= 0 && mx < modules && my < modules &&
                  (code->data[my * modules + mx] & 1);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  QRcode_free(code);
  return out;
}

}  // namespace gatewise
