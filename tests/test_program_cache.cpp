// The cache of compiled device programs: what is stored loads back whole,
// and a file that is not whole, not ours or not a regular file loads as no
// file, so that the program compiles again instead of handing the driver a
// damaged binary.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/files/program_cache.h"
#include "tests/test_support.h"

namespace {

// Byte i is (i * 131 + 7) mod 256: 7, 138, 13 and so on. 131 is odd, so 256 bytes pass before the
// pattern repeats, and a shorter binary is a prefix of a longer one.
std::vector<unsigned char> binary_of(size_t n) {
  std::vector<unsigned char> b(n);
  for (size_t i = 0; i < n; i++) b[i] = (unsigned char)(i * 131 + 7);
  return b;
}

// Copies the loaded bytes into a vector and frees the buffer, which the caller of
// program_cache_load owns. On a failed load it returns false and leaves *out as it was.
bool loads(const std::string &dir, const char *key, std::vector<unsigned char> *out) {
  void *data = nullptr;
  size_t size = 0;
  if (program_cache_load(dir.c_str(), key, &data, &size) != 0) return false;
  out->assign((unsigned char *)data, (unsigned char *)data + size);
  free(data);
  return true;
}

}  // namespace

// The second binary has 17 bytes against 100000, and they equal the first 17 of the old one, so
// only the size tells whether the old tail is gone.
TEST(ProgramCache, StoredBinaryLoadsBackAndReplacesTheOldOne) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  std::vector<unsigned char> got;
  EXPECT_FALSE(loads(dir, "opencl-0123456789abcdef", &got));
  const std::vector<unsigned char> first = binary_of(100000), second = binary_of(17);
  ASSERT_EQ(program_cache_store(dir.c_str(), "opencl-0123456789abcdef", first.data(), first.size()),
            0);
  ASSERT_TRUE(loads(dir, "opencl-0123456789abcdef", &got));
  EXPECT_EQ(got, first);
  ASSERT_EQ(
      program_cache_store(dir.c_str(), "opencl-0123456789abcdef", second.data(), second.size()), 0);
  ASSERT_TRUE(loads(dir, "opencl-0123456789abcdef", &got));
  EXPECT_EQ(got, second);
  // Another key is another file.
  EXPECT_FALSE(loads(dir, "opencl-fedcba9876543210", &got));
  // No temporary file is left beside it.
  EXPECT_FALSE(file_exists(dir + "/opencl-0123456789abcdef.bin.tmp"));
}

// Every damage of a stored file: it loads as none.
TEST(ProgramCache, DamagedFilesLoadAsNone) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  const char *key = "opencl-00000000000000aa";
  const std::string path = dir + "/" + key + ".bin";
  const std::vector<unsigned char> binary = binary_of(4096);
  ASSERT_EQ(program_cache_store(dir.c_str(), key, binary.data(), binary.size()), 0);
  const std::string whole = read_file(path);
  // A header of 24 bytes stands before the binary, 4120 bytes in all; the offsets of the damages
  // below rest on this.
  ASSERT_EQ(whole.size(), 24 + binary.size());
  struct damage {
    const char *what;
    std::string text;
  };
  std::string flipped = whole, magic = whole, longer = whole, huge = whole;
  // One bit changes 1000 bytes into the binary while the file keeps its size, so a check of the
  // length alone would let it pass.
  flipped[24 + 1000] ^= 0x10;
  magic[0] = 'X';
  longer += "x";
  // Byte 15 is the top one of the little-endian length at byte 8: 4096 becomes 0x7f00000000001000,
  // still positive if read as signed.
  huge[8 + 7] = 0x7f;  // a length of far more than any binary
  const damage cases[] = {
      {"truncated in the binary", whole.substr(0, whole.size() - 1)},
      {"truncated in the header", whole.substr(0, 10)},
      {"empty", ""},
      {"a byte of the binary changed", flipped},
      {"another file's magic", magic},
      {"bytes after the binary", longer},
      {"an impossible length", huge},
  };
  for (const damage &d : cases) {
    // Each case overwrites the file the store made, under the same key, so the damage is the one
    // reason left for the load to fail.
    write_file(path, d.text);
    std::vector<unsigned char> got;
    EXPECT_FALSE(loads(dir, key, &got)) << d.what;
  }
}

TEST(ProgramCache, OnlyPlainKeysNameAFile) {
  char path[64];
  // An empty directory gives a bare file name, without a leading slash.
  EXPECT_EQ(program_cache_path("", "opencl-1f_a.b", path, sizeof path), 0);
  EXPECT_STREQ(path, "opencl-1f_a.b.bin");
  EXPECT_EQ(program_cache_path("d", "k", path, sizeof path), 0);
  EXPECT_STREQ(path, "d/k.bin");
  for (const char *key : {"", "../k", "a/b", ".hidden", "a b", "k\\x"}) {
    EXPECT_NE(program_cache_path("", key, path, sizeof path), 0) << key;
  }
  // "opencl-long.bin" needs 16 bytes with its terminator; a path that does not fit is refused, not
  // cut to the name of another file.
  char tiny[8];
  EXPECT_NE(program_cache_path("", "opencl-long", tiny, sizeof tiny), 0);
  ScratchDir scratch;
  const std::vector<unsigned char> binary = binary_of(10);
  // The store has to refuse the key as well: "../escape" would put its file beside the scratch
  // directory, not in it.
  EXPECT_NE(program_cache_store(scratch.path().c_str(), "../escape", binary.data(), binary.size()),
            0);
  EXPECT_FALSE(file_exists(scratch.path() + "/../escape.bin"));
}

// Linux lets a directory be opened for reading, so a failed load alone would not show why it
// failed; the printed message does.
TEST(ProgramCache, ADirectoryInThePlaceOfTheFileIsNotRead) {
  ScratchDir scratch;
  const std::string dir = scratch.path();
  ASSERT_EQ(mkdir((dir + "/opencl-dir.bin").c_str(), 0755), 0);
  std::vector<unsigned char> got;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(loads(dir, "opencl-dir", &got));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("is not a regular file"), std::string::npos) << printed;
}
