// Corpus identity hash, synthetic gradient images and the image cursor.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "suite/v2/rng.hpp"

namespace v2 = bench::suite::v2;
namespace corpus = bench::corpus;
using v2::ImageSpec;

namespace {

struct Rgb {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
  const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const { return &pixels[(std::size_t{y} * width + x) * 3]; }
};

// Decodes with libpng's reader, independent of the writer under test.
Rgb decode(const std::vector<std::uint8_t>& bytes, png_byte* color_type = nullptr, png_byte* bit_depth = nullptr) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) << image.message;
  if (color_type) *color_type = (image.format & PNG_FORMAT_FLAG_COLOR) ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  if (bit_depth) *bit_depth = (image.format & PNG_FORMAT_FLAG_LINEAR) ? 16 : 8;
  image.format = PNG_FORMAT_RGB;
  Rgb out{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  EXPECT_TRUE(png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) << image.message;
  return out;
}

std::string b64(const std::vector<std::uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  if (in.size() - i == 1) {
    const std::uint32_t v = in[i] << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string url_for_index(std::uint32_t index, ImageSpec spec = v2::kVisionImage) {
  auto png = corpus::synthetic_gradient_png(spec.width, spec.height, v2::rng::mix(index, v2::kSuiteSeed));
  EXPECT_TRUE(png.has_value());
  return "data:image/png;base64," + b64(*png);
}

}  // namespace

TEST(CorpusHash, KnownValues) {
  const std::vector<std::string> abc{"abc"};
  EXPECT_EQ(corpus::corpus_hash16_with_images(abc, std::nullopt, std::nullopt), "dc1114cd074914bd");
  EXPECT_EQ(corpus::corpus_hash16_with_images(abc, std::vector<std::uint32_t>{16}, std::nullopt),
            "083675db24288878");
  EXPECT_EQ(corpus::corpus_hash16_with_images(abc, std::nullopt, v2::kVisionImage), "dfe2a75ba777b787");
}

TEST(CorpusHash, EveryPartOfTheStreamCounts) {
  const std::vector<std::string> convs{"Session a. x", "Session b. y"};
  const std::string plain = corpus::corpus_hash16_with_images(convs, std::nullopt, std::nullopt);
  const std::vector<std::string> joined{"Session a. xSession b. y"};
  // The 0x00 after each conversation keeps "x" + "y" apart from "xy".
  EXPECT_NE(corpus::corpus_hash16_with_images(joined, std::nullopt, std::nullopt), plain);
  // Lengths that are all at the floor still change the identity, and so does an empty list.
  EXPECT_NE(corpus::corpus_hash16_with_images(convs, std::vector<std::uint32_t>(2, 16), std::nullopt), plain);
  EXPECT_NE(corpus::corpus_hash16_with_images(convs, std::vector<std::uint32_t>{}, std::nullopt), plain);
  EXPECT_NE(corpus::corpus_hash16_with_images(convs, std::vector<std::uint32_t>{16, 17}, std::nullopt),
            corpus::corpus_hash16_with_images(convs, std::vector<std::uint32_t>{17, 16}, std::nullopt));
  EXPECT_NE(corpus::corpus_hash16_with_images(convs, std::nullopt, ImageSpec{1, 336, 335}),
            corpus::corpus_hash16_with_images(convs, std::nullopt, v2::kVisionImage));
  EXPECT_EQ(plain.size(), 16u);
  EXPECT_EQ(plain.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(GradientPng, PixelsFollowTheSeed) {
  const std::uint32_t seed = v2::rng::mix(0, v2::kSuiteSeed);
  ASSERT_EQ(seed, 0x9f025ed6u);
  auto png = corpus::synthetic_gradient_png(336, 336, seed);
  ASSERT_TRUE(png.has_value()) << png.error().message();
  ASSERT_GE(png->size(), 8u);
  EXPECT_EQ(png->at(1), 'P');
  // IHDR: bit depth 8, colour type 2 (RGB), interlace 0, at their fixed offsets.
  EXPECT_EQ((*png)[24], 8);
  EXPECT_EQ((*png)[25], 2);
  EXPECT_EQ((*png)[28], 0);

  const Rgb img = decode(*png);
  ASSERT_EQ(img.width, 336u);
  ASSERT_EQ(img.height, 336u);
  const std::uint8_t* tl = img.at(0, 0);
  EXPECT_EQ(tl[0], 0xd6);
  EXPECT_EQ(tl[1], 0x9f);
  EXPECT_EQ(tl[2], 0x02);
  for (std::uint32_t y = 0; y < 336; ++y) {
    for (std::uint32_t x = 0; x < 336; ++x) {
      const std::uint8_t* p = img.at(x, y);
      ASSERT_EQ(p[0], static_cast<std::uint8_t>(0xd6 + x)) << x << "," << y;
      ASSERT_EQ(p[1], static_cast<std::uint8_t>(0x9f + y)) << x << "," << y;
      ASSERT_EQ(p[2], static_cast<std::uint8_t>(0x02 + x + y)) << x << "," << y;
    }
  }
}

TEST(GradientPng, Failures) {
  const auto overflow = corpus::synthetic_gradient_png(0xffffffffu, 0xffffffffu, 1);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().kind, bench::error::Kind::Corpus);
  EXPECT_EQ(overflow.error().payload, "vision image dimensions overflow");

  // The encoder refuses a zero-sized image while writing its header.
  const auto empty = corpus::synthetic_gradient_png(0, 4, 1);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, bench::error::Kind::Corpus);
  EXPECT_EQ(empty.error().payload.rfind("encode vision PNG header: ", 0), 0u) << empty.error().payload;

  // Not an overflow, but beyond what the encoder accepts.
  const auto wide = corpus::synthetic_gradient_png(0x80000000u, 1, 1);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().payload.rfind("encode vision PNG header: ", 0), 0u) << wide.error().payload;
}

TEST(ImageUrls, ConsecutiveCallsTakeConsecutiveIndices) {
  corpus::Corpus c;
  c.image = v2::kVisionImage;
  auto first = corpus::next_image_urls(c);
  auto second = corpus::next_image_urls(c);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->size(), 1u);
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*first)[0], url_for_index(0));
  EXPECT_EQ((*second)[0], url_for_index(1));
  EXPECT_NE((*first)[0], (*second)[0]);
  EXPECT_EQ(c.image_cursor.peek(), 2u);

  // Several images per request: request n takes indices n*count .. n*count+count-1.
  corpus::Corpus three;
  three.image = ImageSpec{3, 8, 5};
  (void)corpus::next_image_urls(three);
  auto urls = corpus::next_image_urls(three);
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{url_for_index(3, *three.image), url_for_index(4, *three.image),
                                             url_for_index(5, *three.image)}));

  // No declaration: nothing to build and no number taken.
  corpus::Corpus none;
  auto nothing = corpus::next_image_urls(none);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(none.image_cursor.peek(), 0u);
}

TEST(ImageUrls, IndexSaturatesInsteadOfWrapping) {
  corpus::Corpus c;
  c.image = ImageSpec{2, 4, 4};
  c.image_cursor = corpus::ImageCursor(std::uint64_t{1} << 63);
  // 2^63 * 2 does not fit 64 bits: both images use index 2^64-1, whose low half is 0xffffffff.
  auto urls = corpus::next_image_urls(c);
  ASSERT_TRUE(urls);
  const std::string saturated = url_for_index(0xffffffffu, *c.image);
  EXPECT_EQ(*urls, (std::vector<std::string>{saturated, saturated}));
}

TEST(ImageUrls, ManyThreadsGetDistinctConsecutiveIndices) {
  corpus::Corpus c;
  c.image = ImageSpec{1, 16, 16};
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        auto urls = corpus::next_image_urls(c);
        if (urls && urls->size() == 1) got[t].push_back((*urls)[0]);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<std::string> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::vector<std::string> expected;
  for (std::uint32_t i = 0; i < kThreads * kCalls; ++i) expected.push_back(url_for_index(i, *c.image));
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
  EXPECT_EQ(c.image_cursor.peek(), std::uint64_t{kThreads * kCalls});
}
