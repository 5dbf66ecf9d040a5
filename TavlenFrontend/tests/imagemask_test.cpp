// The image mask: scaled to the mask, the mask's alpha taken over, failures reported.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "TavlenFrontend/helpers/TkImageMask.h"

namespace {

// Runs the PNG and mask helpers on real files in a temporary folder that SetUp creates and
// TearDown removes with all its contents. Make computes a picture from a fill function, Write
// saves it, and the helpers then get it by path, so the expected pixels are known without stored
// sample files. Pixels are four bytes each, red, green, blue, alpha, row after row. The tests
// cover the exact result, enlarging, missing or unwritable paths and damaged files.
class ImageMaskTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char folder[] = "/tmp/frontend_mask_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_folder = folder;
  }
  void TearDown() override {
    std::string cmd = "rm -rf " + m_folder;
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  CZentStringW Path(const char* name) { return Util::Convert::Utf8ToWS(m_folder + "/" + name); }
  // A failed ASSERT leaves only this helper; the calling test goes on, already marked as failed.
  void Write(const char* name, const Tavkit::RgbaImage& image) {
    ASSERT_TRUE(Tavkit::GetEncoderAndSave(image, Path(name)));
  }
  static Tavkit::RgbaImage Make(uint32_t w, uint32_t h,
                                void (*fill)(uint32_t x, uint32_t y, uint8_t* p)) {
    Tavkit::RgbaImage image;
    image.width = w;
    image.height = h;
    image.pixels.resize(static_cast<size_t>(w) * h * 4);
    // A pixel starts at (y * w + x) * 4, so x = 2, y = 50 in a picture 100 wide is at byte 20008.
    // The cast to size_t keeps the product out of 32-bit arithmetic.
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        fill(x, y, &image.pixels[(static_cast<size_t>(y) * w + x) * 4]);
    return image;
  }
  std::string m_folder;
};

// Made for 640 x 480: column 639 and row 479 reach exactly 255, and a larger picture would wrap
// round in the uint8_t cast.
void Gradient(uint32_t x, uint32_t y, uint8_t* p) {
  p[0] = static_cast<uint8_t>(x * 255 / 639);
  p[1] = static_cast<uint8_t>(y * 255 / 479);
  p[2] = 128;
  p[3] = 255;
}
void Circle(uint32_t x, uint32_t y, uint8_t* p) {
  const int dx = static_cast<int>(x) - 50, dy = static_cast<int>(y) - 50;
  p[0] = p[1] = p[2] = 0;
  // Opaque inside radius 45. Outside it, pixels whose x + y divides by 7 get alpha 100 and the
  // rest 0, so the mask holds partial transparency too. The edge is outside: (95, 50) gives 2025 <
  // 2025, false.
  p[3] = dx * dx + dy * dy < 45 * 45 ? 255 : (x + y) % 7 == 0 ? 100 : 0;
}

TEST_F(ImageMaskTest, OutputHasTheMasksSizeAndAlphaAndTheScaledColours) {
  Write("picture.png", Make(640, 480, Gradient));
  const Tavkit::RgbaImage mask = Make(100, 100, Circle);
  Write("mask.png", mask);
  ASSERT_TRUE(Tavkit::ApplyImageMask(Path("picture.png"), Path("mask.png"), Path("out.png")));
  Tavkit::RgbaImage out, picture, scaled;
  ASSERT_TRUE(Tavkit::LoadPng(Path("out.png"), &out));
  ASSERT_EQ(out.width, 100u);
  ASSERT_EQ(out.height, 100u);
  ASSERT_TRUE(Tavkit::LoadPng(Path("picture.png"), &picture));
  // The expected colours come from the same scaler, so the comparison below can be exact instead
  // of allowing a tolerance.
  ASSERT_TRUE(Tavkit::CreateScaledBitmap(picture, 100, 100, &scaled));
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    ASSERT_EQ(out.pixels[i + 3], mask.pixels[i + 3]) << i / 4;
    // Transparent pixels keep the scaled colour too.
    ASSERT_EQ(out.pixels[i], scaled.pixels[i]) << i / 4;
    ASSERT_EQ(out.pixels[i + 1], scaled.pixels[i + 1]) << i / 4;
  }
  // The gradient survives the shrink: left dark, right bright, centre about half.
  EXPECT_LT(out.pixels[(50 * 100 + 2) * 4], 20);
  // Column 97 of 100 covers source columns 621 to 627, where red is 247 to 250.
  EXPECT_GT(out.pixels[(50 * 100 + 97) * 4], 235);
  // Column 50 covers source columns 320 to 326, where red is 127 to 130.
  EXPECT_NEAR(out.pixels[(50 * 100 + 50) * 4], 128, 6);
}

TEST_F(ImageMaskTest, UniformPictureStaysUniformWhenEnlarged) {
  Write("flat.png", Make(3, 2, [](uint32_t, uint32_t, uint8_t* p) {
          p[0] = 10;
          p[1] = 200;
          p[2] = 77;
          p[3] = 255;
        }));
  Tavkit::RgbaImage flat, big;
  ASSERT_TRUE(Tavkit::LoadPng(Path("flat.png"), &flat));
  // Neither 50 / 3 nor 31 / 2 is whole, so output pixels fall between source pixels and at the
  // edges; with a single colour, any weights that don't add up to one would show.
  ASSERT_TRUE(Tavkit::CreateScaledBitmap(flat, 50, 31, &big));
  for (size_t i = 0; i < big.pixels.size(); i += 4) {
    ASSERT_EQ(big.pixels[i], 10);
    ASSERT_EQ(big.pixels[i + 1], 200);
    ASSERT_EQ(big.pixels[i + 3], 255);
  }
}

TEST_F(ImageMaskTest, FailuresGiveFalseAndNoFile) {
  Write("picture.png", Make(640, 480, Gradient));
  Write("mask.png", Make(100, 100, Circle));
  EXPECT_FALSE(Tavkit::ApplyImageMask(Path("picture.png"), Path("missing.png"), Path("out1.png")));
  EXPECT_FALSE(Tavkit::ApplyImageMask(Path("missing.png"), Path("mask.png"), Path("out2.png")));
  // A save that fails is reported, not taken for success.
  EXPECT_FALSE(Tavkit::ApplyImageMask(Path("picture.png"), Path("mask.png"),
                                      Path("no/such/folder/out.png")));
  // A folder already stands at the output path, so the save cannot succeed, and the failure must
  // leave that folder in place.
  mkdir((m_folder + "/taken").c_str(), 0700);
  EXPECT_FALSE(Tavkit::ApplyImageMask(Path("picture.png"), Path("mask.png"), Path("taken")));
  struct stat folder;
  EXPECT_EQ(stat((m_folder + "/taken").c_str(), &folder), 0);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  struct stat st;
  EXPECT_NE(stat((m_folder + "/out1.png").c_str(), &st), 0);
  EXPECT_NE(stat((m_folder + "/out2.png").c_str(), &st), 0);
}

TEST_F(ImageMaskTest, DamagedFilesAreRefused) {
  Write("mask.png", Make(100, 100, Circle));
  std::ifstream in(m_folder + "/mask.png", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 100u);
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"truncated.png", bytes.substr(0, bytes.size() / 2)},
      {"header.png", bytes.substr(0, 40)},
      {"garbage.png", std::string(300, '\x5a')},
      {"flipped.png",
       [&] {
         // The PNG signature and header chunk end at byte 33, so the size stays readable and the
         // damage falls in the later chunks.
         std::string b = bytes;
         for (size_t i = 60; i < b.size(); i += 13) b[i] ^= 0x55;
         return b;
       }()},
      {"huge.png",
       [&] {
         std::string b = bytes;
         // Byte 16 is the high byte of the big-endian width, which turns 100 into 0x7f000064, over
         // two billion.
         b[16] = 0x7f;
         return b;
       }()},  // width beyond any bound
  };
  for (const auto& c : cases) {
    std::ofstream(m_folder + "/" + c.name, std::ios::binary) << c.content;
    Tavkit::RgbaImage image;
    EXPECT_FALSE(Tavkit::LoadPng(Path(c.name), &image)) << c.name;
    // Here the damaged file is the mask and the picture is intact, so the refusal can come only
    // from the mask.
    EXPECT_FALSE(Tavkit::ApplyImageMask(Path("mask.png"), Path(c.name), Path("out.png"))) << c.name;
  }
}

}  // namespace
