// Random writes, draws, fills and clears against the invariants every other
// part of the program relies on: clusters are whole (no continuation cell
// without its first cell), every cluster on screen is tracked with a live
// pool reference, link counts equal the cells that carry each link, and a
// clear gives everything back. A mirror buffer fed cell by cell through
// buffer_copy_cell, as the renderer feeds its current buffer, must end up
// equal to the drawn one.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "tui/render/cell_buffer.h"
#include "tui/render/cell_buffer_check.h"
#include "tui/render/cell_buffer_draw.h"

namespace zox {
namespace {

// A cluster to write as a start cell, with the width to give it; the width is stated here, not
// measured.
struct ClusterSample {
  std::string_view bytes;
  uint32_t width;
};
// The stated widths go up to 4, so one start cell can cover as many as three continuation cells.
constexpr ClusterSample kClusters[] = {
    {"\xE4\xB8\xAD", 2}, {"\xC3\xA9", 1}, {"\xF0\x9F\x98\x80", 2}, {"e\xCC\x81", 1},
    {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 4},
    {"\xEA\xB0\x80\xEA\xB0\x81\xEA\xB0\x82", 3},
};
// Pieces of text for buffer_draw_text: plain letters, wide and combining clusters, a lone
// combining mark, TAB, a C0 control, an escape sequence and the invalid byte 0xFF.
constexpr std::string_view kFragments[] = {
    "ab", "Z", "\xE4\xB8\xAD", "e\xCC\x81", "\t", "\x01", "\xF0\x9F\x98\x80", "\xCC\x81", "\xFF",
    "\xE6\x96\x87\xE5\xAD\x97", " ", "\x1b[1m", "\xC3\xA9"};

class Fuzzer {
 public:
  // Two links are interned first so that attributes can carry them. The mirror shares both pools
  // with the drawn buffer, and both start cleared.
  explicit Fuzzer(uint32_t seed) : rng_(seed) {
    for (const char* url : {"https://a.example", "https://b.example"}) link_ids_.push_back(*link_pool_alloc(links, url));
    BufferOptions options;
    options.grapheme_pool = &graphemes;
    options.link_pool = &links;
    options.width_method = WidthMethod::unicode;
    buffer = std::move(*buffer_init(kWidth, kHeight, options));
    options.name = "mirror";
    mirror = std::move(*buffer_init(kWidth, kHeight, options));
    buffer_clear(*buffer, kColorOpaqueBlack);
    buffer_clear(*mirror, kColorOpaqueBlack);
  }

  // Uniform over 0 to n-1, so n must be at least 1.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  // Opaque, random alpha, terminal default and transparent each come up one time in four.
  Color color() {
    switch (pick(4)) {
      case 0: return color_rgba(pick(256), pick(256), pick(256), 255);
      case 1: return color_rgba(pick(256), pick(256), pick(256), pick(256));
      case 2: return color_terminal_default();
      default: return kColorTransparent;
    }
  }

  TextAttributes attributes() {
    uint32_t link = pick(3);
    // A pick of 0 gives no link, and 1 or 2 gives one of the two interned links.
    return attributes_with_link(pick(256), link == 0 ? 0 : link_ids_[link - 1]);
  }

  CellChar character() {
    // Two times in three this is a plain lowercase letter; otherwise a sample cluster is interned
    // and its stated width goes into the start cell.
    if (pick(3) != 0) return 'a' + pick(26);
    const ClusterSample& c = kClusters[pick(std::size(kClusters))];
    return cell_char_grapheme_start(*grapheme_pool_alloc(graphemes, c.bytes), c.width);
  }

  std::string text() {
    std::string out;
    for (uint32_t n = 1 + pick(5); n > 0; --n) out += kFragments[pick(std::size(kFragments))];
    return out;
  }

  void step() {
    // x reaches kWidth + 1 and y reaches kHeight, so some operations start past the right or
    // bottom edge.
    uint32_t x = pick(kWidth + 2);
    uint32_t y = pick(kHeight + 1);
    // Out of ten: two raw writes, one opacity write, two text draws, one fill, one box, one
    // scissor push or pop, one small translucent red fill, and one step that clears the buffer
    // with chance 1/20.
    switch (pick(10)) {
      case 0:
      case 1:
        buffer_write_cell(*buffer, x, y, Cell{character(), attributes(), color(), color()});
        break;
      case 2:
        buffer_set_cell_opacity(*buffer, x, y, Cell{pick(2) ? kCellCharSpace : character(), attributes(), color(), color()});
        break;
      case 3:
      case 4: {
        std::optional<Color> bg;
        if (pick(3) != 0) bg = color();
        ASSERT_TRUE(buffer_draw_text(*buffer, text(), x, y, color(), bg, attributes()).has_value());
        break;
      }
      case 5:
        buffer_fill_rect(*buffer, x, y, pick(kWidth), pick(kHeight), color());
        break;
      case 6: {
        std::optional<std::string> title, bottom;
        if (pick(2)) title = text();
        if (pick(2)) bottom = text();
        ASSERT_TRUE(buffer_draw_box(*buffer, x, y, pick(kWidth + 4), pick(kHeight + 2), color(), color(), color(),
                                    title, bottom, static_cast<TitleAlignment>(pick(4)), 1.0f).has_value());
        break;
      }
      case 7:
        if (buffer->scissor_stack.depth() < 3 && pick(2)) {
          // The scissor origin can be as low as (-3, -2), and at most three rectangles are
          // stacked.
          ASSERT_TRUE(buffer_push_scissor_rect(*buffer, static_cast<int32_t>(pick(kWidth)) - 3,
                                               static_cast<int32_t>(pick(kHeight)) - 2, pick(kWidth), pick(kHeight)).has_value());
        } else {
          buffer_pop_scissor_rect(*buffer);
        }
        break;
      case 8:
        buffer_fill_rect(*buffer, x, y, pick(4), pick(3), color_rgba(pick(256), 0, 0, pick(256)));
        break;
      default:
        if (pick(20) == 0) clear_and_check();
        break;
    }
  }

  void clear_and_check() {
    // The clusters on screen are collected before the clear, so the check can then require that
    // each one is gone from the pool.
    std::set<Gid> shown;
    for (CellChar c : buffer->chars)
      if (cell_char_is_grapheme_start(c)) shown.insert(cell_char_gid(c));
    buffer_clear(*buffer, kColorOpaqueBlack);
    buffer_clear(*mirror, kColorOpaqueBlack);
    EXPECT_TRUE(buffer->grapheme_tracker.is_empty());
    EXPECT_TRUE(buffer->link_tracker.is_empty());
    for (Gid gid : shown) EXPECT_FALSE(grapheme_pool_get_bytes(graphemes, gid).has_value()) << gid;
    // The buffers are the only holders of these links in the fuzzer, so after both clears their
    // pool counts must be zero.
    for (LinkId id : link_ids_) EXPECT_EQ(*link_pool_refcount(links, id), 0u);
  }

  static void check_buffer(const CellBuffer& b, const char* which) {
    // buffer_find_inconsistency returns a description of the first broken invariant it finds.
    auto problem = buffer_find_inconsistency(b);
    ASSERT_FALSE(problem.has_value()) << which << ": " << *problem;
  }

  // What the renderer does with its current buffer: copy every cell of the
  // frame in row order.
  void mirror_all() {
    // buffer_copy_cell never erases neighbouring cells, so copying a consistent frame in row order
    // must reproduce its chars, attributes and colours exactly.
    for (uint32_t y = 0; y < kHeight; ++y)
      for (uint32_t x = 0; x < kWidth; ++x) buffer_copy_cell(*mirror, x, y, *buffer_get_cell(*buffer, x, y));
    for (size_t i = 0; i < mirror->chars.size(); ++i)
      ASSERT_EQ(mirror->chars[i], buffer->chars[i]) << "index " << i;
    ASSERT_EQ(mirror->attributes, buffer->attributes);
    ASSERT_TRUE(mirror->fg == buffer->fg && mirror->bg == buffer->bg);
  }

  static constexpr uint32_t kWidth = 13;
  static constexpr uint32_t kHeight = 5;
  GraphemePool graphemes;
  LinkPool links;
  CellBufferPtr buffer;
  CellBufferPtr mirror;

 private:
  std::mt19937 rng_;
  std::vector<LinkId> link_ids_;
};

TEST(CellBufferProperty, RandomDrawingKeepsClustersWholeAndCounted) {
  // Forty seeds of 1500 steps each. The invariants and the mirror are checked every 25 steps, and
  // a final clear checks that everything was given back.
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    Fuzzer f(seed);
    for (int i = 0; i < 1500; ++i) {
      ASSERT_NO_FATAL_FAILURE(f.step());
      if (i % 25 == 0) {
        ASSERT_NO_FATAL_FAILURE(Fuzzer::check_buffer(*f.buffer, "buffer"));
        ASSERT_NO_FATAL_FAILURE(f.mirror_all());
        ASSERT_NO_FATAL_FAILURE(Fuzzer::check_buffer(*f.mirror, "mirror"));
      }
    }
    f.clear_and_check();
  }
}

}  // namespace
}  // namespace zox
