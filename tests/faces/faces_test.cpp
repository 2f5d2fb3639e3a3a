// Every face gives the indicator layer's behaviour: the same table of values too wide for their
// field is refused by the C functions, vx.hpp and vxctl before a frame reaches the simulator,
// the same table of bad names gives the same line from each, a record changed by name on a
// fresh handle keeps the indicator's other values, and the last reading keeps its own flags.
// The Python module runs the same tables (tests/python/test_faces.py).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/vxctl/vxctl_run.h"
#include "tools/vxctl/session.h"
#include "vx/vx.hpp"

namespace {

// Runs shared tab-separated tables through the C functions, vx.hpp and vxctl, and requires the
// same refusal from each. For values out of range, every row clears the simulator's frame log,
// makes the call and requires the log to be empty afterwards, so a value that slipped through
// would show up as a frame. For bad names, a fixture first creates a plain file and a closed TCP
// port, then puts their names into the table's placeholders. The remaining tests look at state
// kept by a handle: what a change by name reads first, and which reply the last weight comes from.
std::vector<std::vector<std::string>> table(const std::string& name) {
  std::ifstream in(std::string(VX_FACES_DIR) + "/" + name);
  EXPECT_TRUE(in) << name;
  std::vector<std::vector<std::string>> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> row;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, '\t');) row.push_back(cell);
    rows.push_back(row);
  }
  EXPECT_FALSE(rows.empty()) << name;
  return rows;
}

// The value is 64 bits wide so that a row can exceed what a 32-bit parameter holds; the tests
// narrow it where a call takes 32 bits.
struct OutOfRange {
  std::string call;  // select, batching, setting, rate
  std::string field;
  std::int64_t value;
  std::string words;
};

std::vector<OutOfRange> out_of_range() {
  std::vector<OutOfRange> rows;
  for (const auto& r : table("out_of_range.tsv")) {
    // at() throws on a row with too few cells, which fails the test instead of reading past the
    // row.
    rows.push_back({r.at(0), r.at(1), std::stoll(r.at(2)), r.at(3)});
  }
  return rows;
}

vx_batching_field batching_field(const std::string& name) {
  // The position in this list becomes the enum value, so final, at index 1, gives
  // vx_batching_field 1. The order has to follow the enum exactly.
  static const char* const kInStructOrder[] = {"code", "final", "optional", "preliminary",
                                               "fall", "over",  "under",    "zeroband"};
  for (int i = 0; i < 8; ++i) {
    if (name == kInStructOrder[i]) return static_cast<vx_batching_field>(i);
  }
  ADD_FAILURE() << "no batching field " << name;
  return VX_BT_CODE;
}

using Faces = SimTest;

TEST_F(Faces, OutOfRangeIsRefusedBeforeAFrameByTheCFunctions) {
  for (const OutOfRange& c : out_of_range()) {
    SCOPED_TRACE(c.call + " " + c.field + " " + std::to_string(c.value));
    sim.clear_frames();
    char words[VX_TEXT_MAX] = "";
    vx_indicator* ind = nullptr;
    // Calls that take 32 bits see only the low half, so a row for them must stay out of range
    // after narrowing: 4294967297 would arrive as 1. The vx_change entries below carry the full
    // value.
    const std::int32_t value = static_cast<std::int32_t>(c.value);
    const std::string device = sim.slave_path();
    if (c.call == "rate") {
      // The rate is judged while opening, so no handle exists to ask for the failure; the text
      // comes through the buffer and ind stays null.
      EXPECT_EQ(vx_open(device.c_str(), value, 1, &ind, words, sizeof words), VX_E_ARGUMENT);
      EXPECT_EQ(ind, nullptr);
    } else {
      // Opened with a valid rate and address, so that the refusal can come only from the call
      // under test.
      ASSERT_EQ(vx_open(device.c_str(), 9600, 1, &ind, nullptr, 0), VX_OK);
      int r = VX_OK;
      if (c.call == "select") {
        r = vx_select_batching(ind, value);
        vx_last_failure(ind, words, sizeof words);
      } else if (c.call == "batching") {
        const vx_change change{batching_field(c.field), c.value};
        r = vx_change_batching(ind, &change, 1, 1, nullptr);
        // Fetched before the next call on this handle, which is refused as well and could put its
        // own text in place.
        vx_last_failure(ind, words, sizeof words);
        // The whole record through the handle's copy is refused the same way.
        vx_batching b{};
        vx_get_batching(ind, &b);
        // Three fields get the value, whichever one the row names, and one out of range is enough
        // for a refusal. A row for a narrower field passes here only if its value is also too wide
        // for one of these.
        b.final = value;
        b.under = value;
        b.zeroband = value;
        EXPECT_EQ(vx_download_batching(ind, &b), VX_E_ARGUMENT);
      } else {
        // In a setting row the field column holds the setting's number as text.
        const std::int32_t number = std::stoi(c.field);
        const vx_change change{number, c.value};
        r = vx_change_system(ind, &change, 1, 0, nullptr);
        vx_last_failure(ind, words, sizeof words);
        EXPECT_EQ(vx_put_setting(ind, number, value), VX_E_ARGUMENT);
      }
      EXPECT_EQ(r, VX_E_ARGUMENT);
      vx_close(ind);
    }
    EXPECT_NE(std::string(words).find(c.words), std::string::npos) << words;
    EXPECT_EQ(sim.frames(), std::vector<std::string>{});
  }
}

TEST_F(Faces, OutOfRangeIsRefusedBeforeAFrameByTheCppFace) {
  for (const OutOfRange& c : out_of_range()) {
    SCOPED_TRACE(c.call + " " + c.field + " " + std::to_string(c.value));
    sim.clear_frames();
    const std::int32_t value = static_cast<std::int32_t>(c.value);
    try {
      if (c.call == "rate") {
        vx::Indicator::open(sim.slave_path(), value);
      } else {
        vx::Indicator ind = vx::Indicator::open(sim.slave_path(), 9600);
        if (c.call == "select") {
          ind.select_batching(value);
        } else if (c.call == "batching") {
          ind.change_batching({{batching_field(c.field), c.value}});
        } else {
          ind.download_system({{std::stoi(c.field), value}});
        }
      }
      ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), vx::errc::bad_argument);
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
    EXPECT_EQ(sim.frames(), std::vector<std::string>{});
  }
}

TEST_F(Faces, OutOfRangeIsRefusedBeforeAFrameByVxctl) {
  for (const OutOfRange& c : out_of_range()) {
    SCOPED_TRACE(c.call + " " + c.field + " " + std::to_string(c.value));
    sim.clear_frames();
    // The command line gets the full 64-bit value in decimal, so here nothing is narrowed before
    // vxctl parses it.
    const std::string v = std::to_string(c.value);
    std::vector<std::string> args;
    if (c.call == "select") {
      args = {"select", v};
    } else if (c.call == "batching") {
      args = {"batching", "set", c.field + "=" + v};
    } else if (c.call == "setting") {
      args = {"system", "set", c.field + "=" + v};
    } else {
      // The rate is an option, not a command, so a plain weight reading follows it; the empty
      // frame log proves that the reading was never sent.
      args = {"--rate", v, "weight"};
    }
    const VxctlRun r = on_sim(args);
    EXPECT_EQ(r.code, vxctl::kExitUsage);
    EXPECT_NE(r.err.find(c.words), std::string::npos) << r.err;
    EXPECT_EQ(sim.frames(), std::vector<std::string>{});
  }
}

// The bad names with the placeholders filled in.
class BadNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the string itself, so dir holds the real folder from here
    // on.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    file = std::string(dir.c_str()) + "/plain";
    std::ofstream(file) << "not a tty";
    // A port that was bound and let go: nothing listens there.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    // The address starts zeroed, so bind is asked for port 0 and the system picks a free one;
    // getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    refused = "tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Must come last, because fill uses dir, file and refused as they are now.
    for (const auto& r : table("bad_names.tsv")) rows.push_back({fill(r.at(0)), fill(r.at(1))});
  }
  void TearDown() override {
    unlink(file.c_str());
    rmdir(dir.c_str());
  }

  std::string fill(std::string s) const {
    const std::pair<const char*, std::string> holes[] = {
        {"{dir}", dir.c_str()}, {"{file}", file}, {"{refused}", refused}};
    for (const auto& [hole, with] : holes) {
      // The search restarts at the beginning after each replacement, which ends only because no
      // replacement text contains its own placeholder.
      for (auto at = s.find(hole); at != std::string::npos; at = s.find(hole)) {
        s.replace(at, std::string(hole).size(), with);
      }
    }
    return s;
  }

  std::string dir = "/tmp/vx-faces-XXXXXX";
  std::string file;
  std::string refused;
  std::vector<std::pair<std::string, std::string>> rows;  // name, line
};

TEST_F(BadNames, EveryFaceGivesTheSameLine) {
  for (const auto& [name, line] : rows) {
    SCOPED_TRACE(name);
    char cause[VX_TEXT_MAX] = "";
    vx_indicator* ind = nullptr;
    // The C and C++ faces must give the line exactly as the table has it; vxctl puts its name in
    // front and a newline behind.
    EXPECT_EQ(vx_open(name.c_str(), 9600, 1, &ind, cause, sizeof cause), VX_E_PORT);
    EXPECT_EQ(cause, line);

    std::error_code ec;
    std::string why;
    EXPECT_FALSE(vx::Indicator::try_open(name, 9600, 1, ec, &why));
    EXPECT_EQ(ec, vx::errc::port_failed);
    EXPECT_EQ(why, line);

    const VxctlRun r = run_vxctl({"--device", name, "weight"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "vxctl: " + line + "\n");
  }
}

// A record changed by name on a handle that has not read it keeps what the indicator holds in
// the fields not named: the layer reads it first.
TEST_F(Faces, ChangeOnAFreshHandleKeepsTheIndicatorsOtherValues) {
  sim.set_batching({3, 8, 2, 1400, 1500, 20, 30, 40});
  // A copy taken before any change; the expected edits are made to it, so all other settings are
  // compared as well.
  vxsim::SystemRecord settings = sim.system_settings();
  vx_indicator* ind = nullptr;
  ASSERT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &ind, nullptr, 0), VX_OK);
  const vx_change final650{VX_BT_FINAL, 650};
  vx_batching sent{};
  ASSERT_EQ(vx_change_batching(ind, &final650, 1, 1, &sent), VX_OK);
  // Only the fifth value differs from what was set, 1500 having become 650. Had the handle sent
  // its own unread record, the other seven would have been lost.
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{3, 8, 2, 1400, 650, 20, 30, 40}));
  EXPECT_EQ(sent.final, 650);
  EXPECT_EQ(sent.code, 3);
  const vx_change setting4{4, 12};
  ASSERT_EQ(vx_change_system(ind, &setting4, 1, 1, nullptr), VX_OK);
  settings[3] = 12;  // setting 4 is the fourth of the frame
  EXPECT_EQ(sim.system_settings(), settings);
  vx_close(ind);
  // Each change here is a read, a write and another read: HT HA HT for the batching record, ST SF
  // ST for the settings. The first read is what saves the values not named.
  const std::vector<std::string> c_codes = {"HT", "HA", "HT", "ST", "SF", "ST"};
  EXPECT_EQ(codes(), c_codes);

  // vx.hpp's download_system on a fresh object, likewise.
  sim.clear_frames();
  vx::Indicator cpp = vx::Indicator::open(sim.slave_path(), 9600);
  cpp.download_system({{52, 3}});
  // Setting 52 sits at index 23 of the frame: numbers and positions do not run in step throughout.
  settings[23] = 3;
  EXPECT_EQ(sim.system_settings(), settings);
  const std::vector<std::string> cpp_codes = {"ST", "SF"};
  EXPECT_EQ(codes(), cpp_codes);
}

TEST_F(Faces, LastWeightKeepsTheFlagsOfItsOwnReply) {
  // A status bit that is 0 means the flag is on. 0x3B is 0011 1011, so among the seven flags bits
  // 2 and 6 are clear, which are gross and stable.
  sim.set_status(0x3B);  // gross and stable on
  vx_indicator* ind = nullptr;
  ASSERT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &ind, nullptr, 0), VX_OK);
  vx_weight before{};
  // Filled with a non-zero pattern so that the zeros checked below must have been written by the
  // call.
  std::memset(&before.flags, 0x55, sizeof before.flags);
  ASSERT_EQ(vx_last_weight(ind, nullptr, 0, &before), VX_OK);
  EXPECT_EQ(before.flags.stable, 0);  // no reading yet: no flag is on
  EXPECT_EQ(before.flags.zero, 0);
  vx_weight read{};
  ASSERT_EQ(vx_read_weight(ind, nullptr, 0, &read), VX_OK);
  // A key's reply is two bytes: its status byte is no weight's.
  ASSERT_EQ(vx_press(ind, VX_KEY_TARE), VX_OK);
  // A second exchange after the reading, so that the flags and text must have been kept from the
  // weight reply and not taken from the latest one.
  ASSERT_EQ(vx_select_batching(ind, 2), VX_OK);
  vx_weight last{};
  char text[VX_TEXT_MAX];
  ASSERT_EQ(vx_last_weight(ind, text, sizeof text, &last), VX_OK);
  EXPECT_EQ(std::memcmp(&last.flags, &read.flags, sizeof read.flags), 0);
  EXPECT_EQ(last.flags.gross, 1);
  EXPECT_EQ(last.flags.stable, 1);
  EXPECT_EQ(last.flags.tare, 0);
  // The text too must be the weight reply, which starts with the address 01 and the command KW.
  EXPECT_EQ(std::string(text).rfind("D01KW", 0), 0u) << text;
  vx_close(ind);
}

}  // namespace
