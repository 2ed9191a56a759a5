// The replace-whole output file: its temporary name, which slice listings
// skip, and its size limit, which must stop a file as its bytes go out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "error.h"
#include "output_file.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own directory holding only out.bin with the text "old", so a changed target
// or a leftover temporary shows up.
class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the pattern must be a writable string, and
    // directory_ is taken from it only afterwards.
    std::string pattern = (fs::temp_directory_path() / "output-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    target_ = directory_ / "out.bin";
    std::ofstream(target_) << "old";
  }
  void TearDown() override { fs::remove_all(directory_); }

  // Directory order is unspecified, so comparing the whole list is reliable only while one entry
  // is expected.
  std::vector<std::string> names() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory_)) found.push_back(entry.path().filename());
    return found;
  }
  std::string targetText() const {
    std::ifstream in(target_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  fs::path directory_, target_;
};

TEST_F(OutputFileTest, TemporaryNamesAreTheOnesListingsSkip) {
  for (int i = 0; i < 20; ++i) {
    // Never committed, so its destructor must remove the temporary, or the next round would count
    // two.
    imgio::OutputFile out(target_);
    std::vector<std::string> temporary;
    for (const auto& name : names())
      if (name != "out.bin") temporary.push_back(name);
    ASSERT_EQ(temporary.size(), 1u);
    EXPECT_TRUE(imgio::IsTemporaryName(temporary[0])) << temporary[0];
  }
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
  for (const char* name : {".tmp-abc12", ".tmp-abc1234", ".tmp-ab_123", "x.tmp-abc123", ".tmp_abc123", "tmp-abc123"})
    EXPECT_FALSE(imgio::IsTemporaryName(name)) << name;
}

TEST_F(OutputFileTest, GivesUpAsSoonAsTheFilePassesItsLimit) {
  constexpr std::uint64_t kLimit = 100000;
  // Counts only the puts that returned, since a throw skips the increment. If none throws, the
  // loop ends at 6400000 and the upper bound of 165536 below fails.
  std::uint64_t written = 0;
  {
    // The inner scope destroys the file before the directory is checked.
    imgio::OutputFile out(target_.string(), kLimit);
    try {
      // Without the limit this would run until the disk is full.
      for (; written < 64 * kLimit; ++written) out.put(7);
    } catch (const imgio::Failure& failure) {
      EXPECT_EQ(failure.what(), target_.string() + " : file not stored.");
    }
  }
  EXPECT_GT(written, kLimit);
  EXPECT_LE(written, kLimit + (1 << 16));  // at most one buffer beyond it
  EXPECT_EQ(targetText(), "old");
  EXPECT_EQ(names(), std::vector<std::string>{"out.bin"});
}

// The limit is inclusive: five bytes under a limit of 5 must still commit.
TEST_F(OutputFileTest, AFileOfTheLimitIsStored) {
  imgio::OutputFile out(target_.string(), 5);
  out.write("12345", 5);
  out.commit();
  EXPECT_EQ(targetText(), "12345");
}

}  // namespace
