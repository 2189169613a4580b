// Whole files read as UTF-8 text: contents, and the reason in words on failure.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/temp_dir.hpp"
#include "text_file.hpp"

namespace fs = std::filesystem;
using bench::text_file::read;

namespace {

using bench::testing::TempDir;

}  // namespace

TEST(TextFile, ReadsEveryByte) {
  TempDir dir;
  // Longer than one read, with NUL bytes and multi-byte characters across the seams.
  std::string big;
  while (big.size() < 200'000) big += std::string("a\0\xc3\xa9\xe2\x82\xac\n", 8);
  for (const std::string& content : {std::string(), std::string("{}"), big}) {
    const auto got = read(dir.write("f", content));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, content);
  }
  // A file whose size the system does not know in advance is read to its end.
  const auto status = read("/proc/self/status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(TextFile, FailuresInWords) {
  TempDir dir;
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case cases[] = {
      {dir.path() / "missing", "No such file or directory"},
      {dir.path(), "Is a directory"},
      {dir.write("latin1", "caf\xe9"), "stream did not contain valid UTF-8"},
      {dir.write("cut", "ok \xe2\x82"), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto got = read(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error(), c.reason) << c.path;
  }
}
