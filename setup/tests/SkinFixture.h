/*
 * Builds each PNG in memory with zlib's deflate and CRC, so the tests need no image files beside
 * them. MakeSkin walks a table of names, sizes and colours and writes what SolidPng encodes for
 * each row. SolidPng frames its parts with PutChunk, and both write their integers through
 * PutBe32.
 */
#pragma once
// A skin folder for the wizard tests: every image the skin loads, as small PNG files of known
// sizes (only their headers are read for sizes; the offscreen drawing decodes them).
#include <zlib.h>

#include <string>
#include <vector>

#include "SetupTestSupport.h"

namespace setuptest {

// Appends the most significant byte first, as PNG stores integers: 240 becomes 00 00 00 F0.
inline void PutBe32(std::string* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

inline void PutChunk(std::string* out, const char* type, const std::string& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  // The checksum below covers the type and the data but not the length, so these two are joined
  // first. The type must have four characters.
  std::string body = std::string(type, 4) + data;
  out->append(body);
  PutBe32(out, static_cast<uint32_t>(
                   crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A solid-colour RGB PNG.
inline std::string SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  PutBe32(&ihdr, width);
  PutBe32(&ihdr, height);
  // Bit depth 8 and colour type 2 (RGB), then three zero bytes. The explicit length keeps those
  // zeros, at which a plain C string would end.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  PutChunk(&png, "IHDR", ihdr);
  std::string raw;
  for (int y = 0; y < height; ++y) {
    // Each row starts with its filter byte, 0 for none, so a 20 x 10 image has 10 * (1 + 60) = 610
    // raw bytes.
    raw.push_back(0);
    for (int x = 0; x < width; ++x) {
      raw.push_back(static_cast<char>(r));
      raw.push_back(static_cast<char>(g));
      raw.push_back(static_cast<char>(b));
    }
  }
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
           raw.size());
  // compress has replaced the upper bound in size with the real length, so the unused tail is cut
  // off here.
  packed.resize(size);
  PutChunk(&png, "IDAT", packed);
  PutChunk(&png, "IEND", "");
  return png;
}

// Writes the skin's images into folder; btn_l_normal.png is 240 x 48 unless left out.
inline void MakeSkin(const std::string& folder, bool withLargeButton = true) {
  struct Image {
    const char* name;
    int w, h;
    uint8_t r, g, b;
  } images[] = {
      {"bg_setup.png", 520, 440, 0xF4, 0xF8, 0xFC},
      {"btn_gary_mini_normal.png", 28, 28, 0xDD, 0xDD, 0xDD},
      {"btn_gary_close_normal.png", 28, 28, 0xDD, 0xDD, 0xDD},
      {"btn_l_normal.png", 240, 48, 0x00, 0xA4, 0xFF},
      {"btn_l_hover.png", 240, 48, 0x00, 0x90, 0xE0},
      {"btn_l_disable.png", 240, 48, 0xCC, 0xCC, 0xCC},
      {"btn_s_normal.png", 80, 30, 0x00, 0xA4, 0xFF},
      {"btn_s_white_normal.png", 80, 30, 0xFF, 0xFF, 0xFF},
      {"btn_white_rightangle.png", 60, 32, 0xFF, 0xFF, 0xFF},
      {"btn_checked.png", 16, 16, 0x00, 0xA4, 0xFF},
      {"btn_unchecked.png", 16, 16, 0xFF, 0xFF, 0xFF},
      {"tip.png", 30, 35, 0xFF, 0xF0, 0xC0},
      {"setting_1.png", 400, 260, 0x8C, 0xC8, 0xFF},
      {"setting_4.png", 400, 260, 0x9C, 0xE0, 0x9C},
      {"arrow_right.png", 16, 16, 0x00, 0xA4, 0xFF},
      {"sync_progress_bg.png", 460, 6, 0xE0, 0xE0, 0xE0},
      {"sync_progress.png", 460, 6, 0x00, 0xA4, 0xFF},
  };
  for (const auto& i : images) {
    if (!withLargeButton && std::string(i.name) == "btn_l_normal.png") continue;
    WriteFile(folder + "/" + i.name, SolidPng(i.w, i.h, i.r, i.g, i.b));
  }
}

}  // namespace setuptest
