/*
 * Checks the colour layout and arithmetic with gtest: where packing puts channels and tag bytes,
 * how alpha scaling and opacity conversion round, and what source-over blending gives in each
 * branch. Expected values are written as the blend's own integer formulas, so any change to its
 * rounding shows up as a mismatch.
 */
#include "tui/render/color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zox {
namespace {

TEST(Color, PackPlacesChannelsInLowBytesAndTagInHighBytes) {
  Color c = color_pack(0x11, 0x22, 0x33, 0x44, 0xD4C3B2A1);
  EXPECT_EQ(c.bits, 0xD444'C333'B222'A111ull);
  EXPECT_EQ(color_tag(c), 0xD4C3B2A1u);
  EXPECT_EQ(color_red(c), 0x11);
  EXPECT_EQ(color_alpha(c), 0x44);
  // Only the low 8 bits of each channel are used.
  EXPECT_EQ(color_pack(0x1FF, 0, 0, 0, 0).bits, 0xFFull);
}

// Shifting by 16 and masking 0xFF00 leaves the high byte of the green lane, which is tag byte 1,
// so the terminal-default kind must read 2 there.
TEST(Color, KindsSitInTagByteOne) {
  EXPECT_EQ(kColorOpaqueWhite.bits, 0x00FF'00FF'00FF'00FFull);
  Color def = color_terminal_default();
  EXPECT_EQ((def.bits >> 16) & 0xFF00, 0x0200u);
  EXPECT_EQ(color_kind(def), ColorKind::terminal_default);
  Color pal = color_palette(196);
  EXPECT_EQ(color_kind(pal), ColorKind::palette);
  EXPECT_EQ(color_palette_index(pal), 196);
}

// Factor 128 gives (200 * 128 + 127) / 255 = 100; factor 255 must return the identical colour,
// since (a * 255 + 127) / 255 is a for every a.
TEST(Color, ScaleAlphaKeepsChannelsAndTag) {
  Color c = color_pack(10, 20, 30, 200, 0x7F000105);
  Color scaled = color_scale_alpha(c, 128);
  EXPECT_EQ(color_alpha(scaled), (200 * 128 + 127) / 255);
  EXPECT_EQ(color_tag(scaled), color_tag(c));
  EXPECT_EQ(scaled.bits & 0x0000'FFFF'FFFF'FFFFull, c.bits & 0x0000'FFFF'FFFF'FFFFull);
  EXPECT_EQ(color_scale_alpha(c, 255), c);
}

// 0.5 scales to 127.5 and rounds up to 128, 0.25 scales to 63.75 and gives 64; out-of-range inputs
// clamp, and NaN and both infinities give 0.
TEST(Color, OpacityToU8) {
  struct Case { float in; uint8_t out; };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), 0}, {std::numeric_limits<float>::infinity(), 0},
      {-std::numeric_limits<float>::infinity(), 0}, {-1.0f, 0}, {0.0f, 0}, {0.5f, 128},
      {1.0f, 255}, {2.0f, 255}, {0.25f, 64}, {1.0f / 255.0f, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(opacity_to_u8(c.in), c.out) << c.in;
}

// With a transparent destination and no backdrop, da is 0, so oa equals sa and each channel comes
// back as the source's. With the blue backdrop, red is (255 * 128 + 127) / 255 = 128 and blue is
// (255 * 127 + 127) / 255 = 127. In the overshoot case oa is 15 + 8 = 23 and raw red is 6003 / 23
// = 261, which the clamp holds to 255.
TEST(Color, BlendTable) {
  const Color backdrop = color_rgba(0, 0, 255, 255);
  struct Case {
    const char* what;
    std::optional<Color> backdrop;
    Color source, destination, expected;
  };
  const Case cases[] = {
      {"transparent source returns destination whole", std::nullopt, color_rgba(1, 2, 3, 0),
       color_palette(9, 77), color_palette(9, 77)},
      {"opaque source drops its tag", std::nullopt, color_pack(5, 6, 7, 255, 0x0109),
       kColorOpaqueWhite, color_rgba(5, 6, 7, 255)},
      {"half over opaque", std::nullopt, color_rgba(200, 100, 0, 128), color_rgba(0, 50, 255, 255),
       color_rgba((200 * 128 + 127) / 255, (100 * 128 + 50 * 127 + 127) / 255,
                  (255 * 127 + 127) / 255, 255)},
      {"half over opaque palette colour gives RGB", std::nullopt, color_rgba(255, 255, 255, 128),
       color_pack(0, 0, 0, 255, 0x0103), color_rgba(128, 128, 128, 255)},
      {"over transparent without backdrop keeps source", std::nullopt, color_rgba(10, 20, 30, 77),
       color_rgba(200, 200, 200, 0), color_rgba(10, 20, 30, 77)},
      {"over transparent with backdrop blends the backdrop", backdrop, color_rgba(255, 0, 0, 128),
       color_rgba(200, 200, 200, 0), color_rgba(128, 0, 127, 255)},
      {"both translucent", std::nullopt, color_rgba(255, 0, 0, 128), color_rgba(0, 0, 255, 128),
       // oa = (128*127+127)/255 + 128 = 192
       color_rgba((0 + 255 * 128 + 96) / 192, 0, ((255 * 128 * 127 + 127) / 255 + 96) / 192, 192)},
      {"overshoot is held to 255", std::nullopt, color_rgba(255, 255, 255, 8),
       color_rgba(255, 255, 255, 16), color_rgba(255, 255, 255, (16 * 247 + 127) / 255 + 8)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(blend_color_over(c.backdrop, c.source, c.destination).bits, c.expected.bits) << c.what;
  }
}

TEST(Color, BlendChannelsNeverLeaveTheirByte) {
  // Every source/destination alpha pair with saturated channels: the result
  // must stay an RGB colour with a zero tag.
  for (uint32_t sa = 1; sa < 255; ++sa) {
    // Alphas 0 and 255 are left out because they take the early or opaque branches; destination
    // alphas are sampled every 7 from 1 to 253, and red of at least 250 bounds what rounding may
    // lose.
    for (uint32_t da = 1; da < 255; da += 7) {
      Color out = blend_color_over(std::nullopt, color_rgba(255, 255, 255, sa), color_rgba(255, 255, 255, da));
      ASSERT_EQ(color_tag(out), 0u) << sa << " " << da;
      ASSERT_GE(color_red(out), 250) << sa << " " << da;
    }
  }
}

}  // namespace
}  // namespace zox
