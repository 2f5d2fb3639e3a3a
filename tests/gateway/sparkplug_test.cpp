// The bdSeq file: what a restart, a wrap, a damaged file and a folder vxd cannot write leave.
#include "gateway/sparkplug.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace vx::gateway {
namespace {

std::string folder() {
  char dir[] = "/tmp/vxd_bdseq_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  return dir;
}

std::string text_of(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BdSeq, KeptAcrossRestartsAndWrapsAfter255) {
  const std::string path = folder() + "/bdseq";
  std::string error, warning;
  {
    BdSeqStore store(path);
    ASSERT_TRUE(store.open(&error, &warning)) << error;
    EXPECT_EQ(text_of(path), "0\n");  // written at start, before any connection
    EXPECT_EQ(store.take(&error), 0u);
    EXPECT_EQ(store.take(&error), 1u);
    EXPECT_EQ(text_of(path), "2\n");
  }
  BdSeqStore again(path);
  ASSERT_TRUE(again.open(&error, &warning));
  EXPECT_EQ(again.take(&error), 2u);
  std::ofstream(path) << "255\n";
  BdSeqStore wrap(path);
  ASSERT_TRUE(wrap.open(&error, &warning));
  EXPECT_EQ(wrap.take(&error), 255u);
  EXPECT_EQ(wrap.take(&error), 0u);
  EXPECT_TRUE(error.empty() && warning.empty()) << error << warning;
  EXPECT_NE(access((path + ".new").c_str(), F_OK), 0);  // renamed, never left beside
}

TEST(BdSeq, DamagedFileStartsFromZeroWithAWarning) {
  for (const char* damaged : {"", "x\n", "256\n", "-1\n", "12 13\n"}) {
    const std::string path = folder() + "/bdseq";
    std::ofstream(path) << damaged;
    BdSeqStore store(path);
    std::string error, warning;
    ASSERT_TRUE(store.open(&error, &warning)) << damaged;
    EXPECT_NE(warning.find("holds no bdSeq"), std::string::npos) << damaged;
    EXPECT_EQ(store.take(&error), 0u) << damaged;
  }
}

TEST(BdSeq, AFolderThatCannotBeWrittenIsFoundAtStart) {
  BdSeqStore store(folder() + "/no/such/folder/bdseq");
  std::string error, warning;
  EXPECT_FALSE(store.open(&error, &warning));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_NE(error.find("state_file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vx::gateway
