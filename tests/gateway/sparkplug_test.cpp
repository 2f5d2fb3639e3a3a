// The bdSeq file and the weighings' mark: what a restart, a wrap, a damaged file and a folder
// vxd cannot write leave.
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

TEST(WeighingMark, ReadAgainstTheJournalsLastId) {
  struct Case {
    const char* file;  // nullptr: none
    std::uint64_t last_id;
    std::uint64_t mark;
    bool warned;
  } cases[] = {
      {nullptr, 0, 0, false},    // a new node on a new journal
      {nullptr, 42, 42, false},  // new to a journal: from now on, not its whole past
      {"17\n", 42, 17, false},   // kept across a restart
      {"42\n", 42, 42, false},   // all sent
      {"43\n", 42, 0, true},     // past the journal's end: a new journal
      {"x\n", 42, 0, true},      // damaged: all again rather than one missed
      {"", 42, 0, true},         // empty
      {"-1\n", 42, 0, true},     // no id
      {"99999999999999999999999\n", 42, 0, true},  // out of range
  };
  for (const Case& c : cases) {
    const std::string path = folder() + "/sparkplug-weighings";
    if (c.file != nullptr) std::ofstream(path) << c.file;
    WeighingMark mark(path);
    std::string error, warning;
    ASSERT_TRUE(mark.open(c.last_id, &error, &warning)) << error;
    EXPECT_EQ(mark.value(), c.mark) << (c.file ? c.file : "none");
    EXPECT_EQ(!warning.empty(), c.warned) << warning;
    EXPECT_EQ(text_of(path), std::to_string(c.mark) + "\n");  // written back at start
    ASSERT_TRUE(mark.keep(c.mark + 5, &error)) << error;
    WeighingMark again(path);
    ASSERT_TRUE(again.open(c.last_id + 5, &error, &warning));
    EXPECT_EQ(again.value(), c.mark + 5);
  }
}

TEST(WeighingMark, BesideTheBdSeqFileAndFoundUnwritableAtStart) {
  EXPECT_EQ(weighing_mark_path("/var/lib/vxd/sparkplug-bdseq"), "/var/lib/vxd/sparkplug-weighings");
  EXPECT_EQ(weighing_mark_path("bdseq"), "sparkplug-weighings");
  WeighingMark mark(folder() + "/no/such/folder/sparkplug-weighings");
  std::string error, warning;
  EXPECT_FALSE(mark.open(0, &error, &warning));
  EXPECT_NE(error.find("state_file"), std::string::npos) << error;
}

}  // namespace
}  // namespace vx::gateway
