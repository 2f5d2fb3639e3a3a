// The connection object against the simulated indicator on a pseudo-terminal: the typical
// request and both records moved each way.
#include <gtest/gtest.h>

#include <cstdlib>

#include "connection/result_codes.h"
#include "test_util.h"
#include "tools/sim/indicator_sim.h"

namespace {

// Drives CVX through an actual open, write and read. The fixture puts the simulator's terminal
// path in VX_COM60 and opens port number 60 through it; the tests then compare what the object
// holds with what the simulator received. The variable must be set before Open and belongs to the
// whole process, so the destructor removes it after closing. Declared first, sim outlives vx.
class Session : public ::testing::Test {
 protected:
  Session() {
    setenv("VX_COM60", sim.slave_path().c_str(), 1);
    EXPECT_EQ(vx.Open(60, 9600), vx::kOk);
  }
  ~Session() override {
    vx.Close();
    unsetenv("VX_COM60");
  }
  vxsim::IndicatorSim sim;
  CVX vx;
};

TEST_F(Session, TypicalRequest) {
  // The value is 0x3F. Flags are inverted bits, lowest first, so only the seventh reads 1.
  sim.set_status(0x40 ^ 0x7F);  // only the stable bit clear
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  const std::string w = weight_str(vx);
  EXPECT_EQ(w.size(), 22u);
  EXPECT_EQ(w.substr(0, 5), "D01KW");
  EXPECT_EQ(flags(vx), "0000001");
  EXPECT_EQ(write_str(vx), crlf("D01KW"));
  EXPECT_EQ(read_str(vx), w);
  EXPECT_EQ(sim.frames(), std::vector<std::string>{crlf("D01KW")});
}

TEST_F(Session, KeysAndSelection) {
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
  EXPECT_EQ(vx.KeyNull(), vx::kOk);
  EXPECT_EQ(vx.BatchingSetCurrent(42), vx::kOk);
  EXPECT_EQ(sim.current_code(), 42);
  EXPECT_EQ(sim.frames(),
            (std::vector<std::string>{crlf("D01KT"), crlf("D01KZ"), crlf("D01HE00042")}));
}

TEST_F(Session, RecordsRoundTrip) {
  vx.put_bt_code(3);
  vx.put_bt_zeroband(10);
  vx.put_bt_optional(0);
  vx.put_bt_preliminary(450);
  vx.put_bt_final(500);
  vx.put_bt_fall(20);
  vx.put_bt_over(5);
  vx.put_bt_under(-5);
  ASSERT_EQ(vx.DownloadBatchingSettings(), vx::kOk);
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{3, 10, 0, 450, 500, 20, 5, -5}));

  // A fresh object holds none of the values put above, so 450 and -5 must come from the simulator.
  CVX fresh;
  setenv("VX_COM61", sim.slave_path().c_str(), 1);
  vx.Close();
  ASSERT_EQ(fresh.Open(61, 9600), vx::kOk);
  ASSERT_EQ(fresh.UploadBatchingSettings(), vx::kOk);
  vx::Long v = 0;
  fresh.get_bt_preliminary(&v);
  EXPECT_EQ(v, 450);
  vx::LongLong under = 0;
  fresh.get_bt_under(&under);
  EXPECT_EQ(under, -5);

  ASSERT_TRUE(sim.set_system_setting(4, 45));
  ASSERT_TRUE(sim.set_system_setting(52, 7));
  ASSERT_EQ(fresh.UploadSystemSettings(), vx::kOk);
  fresh.get_SystemSettings(4, &v);
  EXPECT_EQ(v, 45);
  // The 7 uploaded at index 52 must survive a download before which only 18 was changed.
  fresh.put_SystemSettings(18, 99);
  ASSERT_EQ(fresh.DownloadSystemSettings(), vx::kOk);
  EXPECT_EQ(sim.system_setting(18), 99);
  EXPECT_EQ(sim.system_setting(52), 7);
  unsetenv("VX_COM61");
}

// A frame for address 2 gets silence, and the empty read counts as a bad reply.
TEST_F(Session, WrongAddressGetsNoReply) {
  sim.set_address(1);
  vx.put_ID(2);
  EXPECT_EQ(vx.KeyTare(), vx::kBadReply);
  EXPECT_EQ(read_str(vx), "");
  vx.put_ID(1);
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
}

}  // namespace
