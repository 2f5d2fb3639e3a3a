// The simulator seen from the client's end of the pty: reply bytes, records, faults.
#include "indicator_sim.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "sim_client.h"

using vxsim::Fault;
using vxsim::IndicatorSim;
using vxsim_test::Burst;
using vxsim_test::Client;

namespace {

// Exactly eleven characters, the width of the weight field, so it goes into a reply with neither
// padding nor cutting.
const char kWeight[] = "+0001234 kg";
const std::string kKw01 = "D01KW\r\n";
// Seven characters of address, code and blanks put the status byte 0x3B at index 7. A space
// follows, then the weight at 9 to 19, then CR LF: 22 bytes.
const std::string kKw01Reply = std::string("D01KW  \x3B ") + kWeight + "\r\n";

// Settings whose ST payload reads 123456789012345678901234567890.
const vxsim::SystemRecord kDigits = {1, 2,  3, 45, 67, 8, 9, 0, 1, 2, 34, 56,
                                     7, 89, 1, 2,  3,  4, 5, 6, 7, 8, 9,  0};

// Gives each test a fresh simulator in a known state with a client already on its pty, so a test
// can rely on these values and change them freely.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim.set_weight(kWeight);
    // The same eight values as in kHa, so an HT upload gives that payload even when no HA came
    // before it.
    sim.set_batching({3, 10, 0, 450, 500, 20, 5, -5});
    sim.set_system_settings(kDigits);
    // A fatal failure here keeps the test body from running, so no test talks to a pty that did
    // not open.
    ASSERT_TRUE(client.ok()) << sim.slave_path();
  }
  // Must stay declared before client: the client's initializer needs slave_path(), and reverse
  // destruction closes the client while the simulator still exists.
  IndicatorSim sim;
  Client client{sim.slave_path()};
};

struct ReplyCase {
  const char* name;
  std::string frame;
  // Stated apart from the reply text, so a miscounted literal in the table fails on its own.
  std::size_t length;  // of the reply; 0: no reply
  std::string reply;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ReplyCase. Failures then show the case name rather than the raw bytes of the struct.
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class ReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, AnswersWithLengthAndLayout) {
  const ReplyCase& c = GetParam();
  std::string got = client.exchange(c.frame, c.length ? 250 : 300);
  EXPECT_EQ(got.size(), c.length);
  EXPECT_EQ(got, c.reply);
  // The silent cases give no reply to synchronise on, so the test waits for the frame to be
  // recorded before it looks at the list. Frames that get no answer are recorded too.
  ASSERT_TRUE(sim.wait_frames(1, 1000));
  EXPECT_EQ(sim.frames(), std::vector<std::string>{c.frame});
}

// Five characters of head, seven fields of five with a comma after each (42), a last field of five
// and CR LF give 54.
const std::string kHa = "D01HA00003,00010,00000,00450,00500,00020,00005,-0005\r\n";  // 54 bytes

// The key codes, HE, HA and SF come back as an echo, address included; KW, HT and ST carry state
// set in SetUp. The last four cases are malformed or unknown frames, and the simulator stays
// silent on them.
INSTANTIATE_TEST_SUITE_P(
    Codes, ReplyTest,
    ::testing::Values(
        ReplyCase{"KW", kKw01, 22, kKw01Reply},
        ReplyCase{"KW_address42", "D42KW\r\n", 22, std::string("D42KW  ; ") + kWeight + "\r\n"},
        ReplyCase{"KB", "D01KB\r\n", 7, "D01KB\r\n"}, ReplyCase{"KC", "D07KC\r\n", 7, "D07KC\r\n"},
        ReplyCase{"KS", "D01KS\r\n", 7, "D01KS\r\n"}, ReplyCase{"KP", "D01KP\r\n", 7, "D01KP\r\n"},
        ReplyCase{"KZ", "D01KZ\r\n", 7, "D01KZ\r\n"},
        ReplyCase{"KT_address12", "D12KT\r\n", 7, "D12KT\r\n"},
        ReplyCase{"HE", "D09HE00007\r\n", 12, "D09HE00007\r\n"}, ReplyCase{"HA", kHa, 54, kHa},
        ReplyCase{"HT", "D01HT\r\n", 54,
                  "D01HT00003,00010,00000,00450,00500,00020,00005,-0005\r\n"},
        ReplyCase{"SF", "D01SF000000000000000000000000000000\r\n", 37,
                  "D01SF000000000000000000000000000000\r\n"},
        ReplyCase{"ST", "D01ST\r\n", 37, "D01ST123456789012345678901234567890\r\n"},
        ReplyCase{"UnknownCode", "D01XX\r\n", 0, ""},
        ReplyCase{"NotStartingWithD", "X01KW\r\n", 0, ""},
        ReplyCase{"NoCarriageReturn", "D01KW\n", 0, ""}, ReplyCase{"TooShort", "DKW\r\n", 0, ""}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// "-12 g" has five characters and gains six blanks. "+00012345678 kg" has fifteen and keeps its
// first eleven, so digits and the unit are lost from the right and the reply stays at 22 bytes.
TEST_F(SimTest, WeightFieldIsPaddedOrCutToEleven) {
  sim.set_weight("-12 g");
  EXPECT_EQ(client.exchange(kKw01), "D01KW  ; -12 g      \r\n");
  sim.set_weight("+00012345678 kg");
  EXPECT_EQ(client.exchange(kKw01), "D01KW  ; +0001234567\r\n");
}

TEST_F(SimTest, StatusByteAtIndexSeven) {
  for (int s : {0x40, 0x7F, 0x80, 0x01}) {
    sim.set_status(static_cast<std::uint8_t>(s));
    std::string r = client.exchange(kKw01);
    ASSERT_EQ(r.size(), 22u);
    // The cast is needed where char is signed: 0x80 would otherwise read as -128 and never equal
    // 128.
    EXPECT_EQ(static_cast<unsigned char>(r[7]), s);
  }
}

// The flags are active low. From 0x3B, tare clears 0x02 and sets 0x04, which gives 0x3D, the '='
// in the reply below. The null then returns to 0x3B with only the zero bit 0x01 cleared.
TEST_F(SimTest, KeysChangeState) {
  client.exchange("D01KT\r\n");
  // Tare flag on (bit clear), gross flag off (bit set); the others as before.
  EXPECT_EQ(sim.status(), (vxsim::kDefaultStatus & ~vxsim::kBitTare) | vxsim::kBitGross);
  EXPECT_EQ(client.exchange(kKw01), "D01KW  = +0000000 kg\r\n") << "net 0 after the tare";
  client.exchange("D01KZ\r\n");
  // Zero and gross on, tare off: gross again.
  EXPECT_EQ(sim.status(), vxsim::kDefaultStatus & ~vxsim::kBitZero);
  EXPECT_EQ(sim.weight(), "+0000000 kg");
  EXPECT_EQ(sim.tare(), std::nullopt);
}

// What the display shows after a tare as the load changes, in the gross text's own layout.
TEST_F(SimTest, TareShowsTheNetWeightInTheGrossLayout) {
  // The net is the load less the tare, written with the decimals, unit position and total width of
  // the gross text: 10.00 after a tare at 12.50 shows -2.50, right-aligned in the same columns.
  const struct {
    const char* gross;        // the load when the tare is taken
    const char* net;          // shown right after
    const char* load;         // a later load
    const char* net_of_load;  // shown then
  } kCases[] = {
      {"  +12.50 kg", "   +0.00 kg", "  +13.75 kg", "   +1.25 kg"},
      {"  +12.50 kg", "   +0.00 kg", "  +10.00 kg", "   -2.50 kg"},
      {"+0001234 kg", "+0000000 kg", "+0001300 kg", "+0000066 kg"},
      {"+0001234 kg", "+0000000 kg", "+0001000 kg", "-0000234 kg"},
      {"   -0.40 kg", "   +0.00 kg", "   +0.60 kg", "   +1.00 kg"},
      {"  1234  g ", "     0  g ", "  1200  g ", "   -34  g "},
      {"  +12.50 kg", "   +0.00 kg", " --------- ", " --------- "},  // over range: no number
  };
  for (const auto& k : kCases) {
    // Each case starts without what the previous one left: the tare flag goes off here and KZ
    // drops the held tare. KZ also zeroes the weight, so the gross text has to be set after it.
    sim.set_status(vxsim::kDefaultStatus);
    client.exchange("D01KZ\r\n");  // no tare held
    sim.set_weight(k.gross);
    client.exchange("D01KT\r\n");
    EXPECT_EQ(sim.weight(), k.net) << k.gross;
    const std::string reply = client.exchange(kKw01);
    ASSERT_EQ(reply.size(), 22u) << k.gross;
    // The net text is padded to eleven before the comparison because the gram rows are only ten
    // characters long, while the field in the reply is always filled.
    EXPECT_EQ(reply.substr(9, 11), (k.net + std::string(11, ' ')).substr(0, 11)) << k.gross;
    sim.set_weight(k.load);
    EXPECT_EQ(sim.weight(), k.net_of_load) << k.gross << " then " << k.load;
    // The net is worked out when asked for; the stored load itself stays as it was set.
    EXPECT_EQ(sim.gross_weight(), k.load);
  }
}

TEST_F(SimTest, NullAfterTareShowsGrossAgain) {
  sim.set_weight("  +12.50 kg");
  client.exchange("D01KT\r\n");
  // 12.5 has an exact binary value, so comparing for equality is sound here.
  ASSERT_EQ(sim.tare(), 12.5);
  client.exchange("D01KZ\r\n");
  EXPECT_EQ(sim.tare(), std::nullopt);
  // The null turns each digit into 0 in place, hence two zeros before the point, where a computed
  // net of zero reads +0.00.
  EXPECT_EQ(sim.weight(), "  +00.00 kg") << "the gross weight, zeroed";
  sim.set_weight("  +13.75 kg");
  EXPECT_EQ(client.exchange(kKw01), "D01KW  : " + std::string("  +13.75 kg") + "\r\n")
      << "gross, zero flag still on from the null";
}

// A weight text without a number takes no tare: flags and text stay as they were.
TEST_F(SimTest, TareOfATextWithoutANumberChangesNothing) {
  sim.set_weight(" --------- ");
  sim.set_status(0x1B);  // over range, gross
  client.exchange("D01KT\r\n");
  EXPECT_EQ(sim.status(), 0x1B);
  EXPECT_EQ(sim.tare(), std::nullopt);
  EXPECT_EQ(sim.weight(), " --------- ");
}

// The status byte decides the mode: the tare flag turned off by hand shows the gross weight.
TEST_F(SimTest, TheTareFlagDecidesWhatIsShown) {
  sim.set_weight("  +12.50 kg");
  client.exchange("D01KT\r\n");
  sim.set_weight("  +20.00 kg");
  EXPECT_EQ(sim.weight(), "   +7.50 kg");
  // Keeps the status with the tare flag on, to put back below. Turning the flag off only hides the
  // tare: the 12.50 is still held, so restoring the byte shows 20.00 - 12.50 = 7.50 again.
  const std::uint8_t net = sim.status();
  sim.set_status(vxsim::kDefaultStatus);
  EXPECT_EQ(sim.weight(), "  +20.00 kg");
  sim.set_status(net);
  EXPECT_EQ(sim.weight(), "   +7.50 kg");
}

// The indicator's current batching is the one an upload then returns: its code is the one
// selected.
TEST_F(SimTest, HeSelectsTheRecordsCode) {
  // Still 0 although SetUp stored a record with code 3: storing a batching does not select it,
  // only HE does.
  EXPECT_EQ(sim.current_code(), 0);
  client.exchange("D09HE00042\r\n");
  EXPECT_EQ(sim.current_code(), 42);
  EXPECT_EQ(client.exchange("D09HT\r\n"),
            "D09HT00042,00010,00000,00450,00500,00020,00005,-0005\r\n");
  // The code field is signed within its five characters, so -0001 is read as -1.
  client.exchange("D09HE-0001\r\n");
  EXPECT_EQ(sim.batching()[0], -1);
}

// The record is not tied to an address: it is stored through address 01 and read back through 05,
// and only the head of the reply differs.
TEST_F(SimTest, HaThenHtRoundTrip) {
  const std::string payload = "00007,-0001,99999,-9999,00000,00001,00500,00012";
  EXPECT_EQ(client.exchange("D01HA" + payload + "\r\n"), "D01HA" + payload + "\r\n");
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{7, -1, 99999, -9999, 0, 1, 500, 12}));
  EXPECT_EQ(client.exchange("D05HT\r\n"), "D05HT" + payload + "\r\n");
}

// HA is split at its commas, not at fixed columns, so the six-digit code is read whole. The HT
// reply is cut to 47 payload characters, which turns a last field of -12345 into -1234.
TEST_F(SimTest, HaWithWidenedFieldAndHtKeepsFixedLength) {
  // A six-digit code pushes the fields right; the last field loses its last digit.
  const std::string frame = "D01HA123456,00000,00000,00000,00000,00000,00000,0000\r\n";
  ASSERT_EQ(frame.size(), 54u);
  client.exchange(frame);
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{123456, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client.exchange("D01HT\r\n"), "D01HT" + frame.substr(5));

  sim.set_batching({0, 0, 0, 0, 0, 0, 0, -12345});
  EXPECT_EQ(client.exchange("D01HT\r\n"),
            "D01HT00000,00000,00000,00000,00000,00000,00000,-1234\r\n");
}

// The third field keeps the 0 from SetUp, and the fields after it are still taken.
TEST_F(SimTest, HaFieldThatDoesNotParseKeepsValue) {
  client.exchange("D01HA00001,00002,abcde,00004,00005,00006,00007,00008\r\n");
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{1, 2, 0, 4, 5, 6, 7, 8}));
}

// This payload has no separators: 24 fields, six of them two characters wide, fill 30 characters.
// Setting 4 is characters 3 and 4, "05"; setting 18 is characters 12 and 13, "99"; setting 52 is
// the last one. A two-character field also has room for -5.
TEST_F(SimTest, SfThenStRoundTrip) {
  const std::string payload = "000050000000990000000001000007";
  EXPECT_EQ(client.exchange("D01SF" + payload + "\r\n"), "D01SF" + payload + "\r\n");
  EXPECT_EQ(sim.system_setting(4), 5);
  EXPECT_EQ(sim.system_setting(18), 99);
  EXPECT_EQ(sim.system_setting(40), 1);
  EXPECT_EQ(sim.system_setting(52), 7);
  EXPECT_EQ(sim.system_setting(1), 0);
  EXPECT_EQ(client.exchange("D01ST\r\n"), "D01ST" + payload + "\r\n");

  const std::string negative = "000-5" + std::string(25, '0');
  client.exchange("D01SF" + negative + "\r\n");
  EXPECT_EQ(sim.system_setting(4), -5);
  EXPECT_EQ(client.exchange("D01ST\r\n"), "D01ST" + negative + "\r\n");
}

// Setting 1 is one character wide, but 12 is written in full and pushes the rest right. The 31
// characters are then cut to 30, so 28 zeros remain.
TEST_F(SimTest, StKeepsFixedLengthForWideValue) {
  sim.set_system_settings({});
  ASSERT_TRUE(sim.set_system_setting(1, 12));
  EXPECT_EQ(client.exchange("D01ST\r\n"), "D01ST12" + std::string(28, '0') + "\r\n");
}

// Setting numbers have gaps, so a number is not an index: 43 is the entry at index 20. A number in
// a gap is refused for reading and writing, and the record stays unchanged.
TEST_F(SimTest, SystemSettingByNumber) {
  for (int n : {0, 11, 17, 25, 39, 44, 49, 53, -1}) {
    EXPECT_FALSE(sim.system_setting(n)) << n;
    EXPECT_FALSE(sim.set_system_setting(n, 1)) << n;
  }
  EXPECT_EQ(sim.system_settings(), kDigits);
  EXPECT_TRUE(sim.set_system_setting(43, 9));
  EXPECT_EQ(sim.system_settings()[20], 9);
}

TEST_F(SimTest, AddressFilter) {
  sim.set_address(42);
  EXPECT_EQ(client.exchange("D01KW\r\n", 300), "");
  EXPECT_EQ(client.exchange("D42KB\r\n"), "D42KB\r\n");
  sim.set_address(7);
  EXPECT_EQ(client.exchange("D07KB\r\n"), "D07KB\r\n");
  // With address 7 set, 70 must not match, neither as a prefix nor with its digits swapped.
  EXPECT_EQ(client.exchange("D70KB\r\n", 300), "");
  sim.set_address(std::nullopt);
  EXPECT_EQ(client.exchange("D70KB\r\n"), "D70KB\r\n");
  EXPECT_EQ(sim.frames().size(), 5u) << "frames for other addresses are recorded too";
}

TEST_F(SimTest, FramesSplitAtLineFeed) {
  // One frame in two writes, then two frames in one write, then a lone LF.
  ASSERT_TRUE(client.send("D01K"));
  // The pause lets the simulator take in the first half alone, so it has to keep an unfinished
  // frame until the LF comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(client.exchange("W\r\n"), kKw01Reply);
  EXPECT_EQ(client.exchange("D01KB\r\nD01KC\r\n\n"), "D01KB\r\nD01KC\r\n");
  ASSERT_TRUE(sim.wait_frames(4, 1000));
  EXPECT_EQ(sim.frames(), (std::vector<std::string>{kKw01, "D01KB\r\n", "D01KC\r\n", "\n"}));
  sim.clear_frames();
  EXPECT_TRUE(sim.frames().empty());
  EXPECT_FALSE(sim.wait_frames(1, 50));
}

TEST_F(SimTest, ObserverSeesEachFrame) {
  std::vector<std::string> seen;
  std::mutex mu;
  sim.set_frame_observer([&](const std::string& f) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(f);
  });
  client.exchange("D01KB\r\nD01XX\r\n");
  // The observer refers to locals of this test, while sim is a fixture member and outlives them,
  // so it is detached before they go.
  sim.set_frame_observer(nullptr);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"D01KB\r\n", "D01XX\r\n"}));
}

// No client here configures the line: the simulator's own raw setting is all there is (an echo
// would come back to it as frames, and CR would turn into LF). The line also survives a client
// that closes and reopens it.
TEST(SimLine, RawBeforeAnyClientAndAliveAcrossReopen) {
  IndicatorSim sim;
  for (int i = 0; i < 3; ++i) {
    Client client(sim.slave_path(), /*raw=*/false);
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.exchange(kKw01), std::string("D01KW  ; ") + vxsim::kDefaultWeight + "\r\n")
        << i;
  }
  EXPECT_EQ(sim.frames(), (std::vector<std::string>(3, kKw01)));
}

TEST(SimLink, MakesReplacesAndRemovesLink) {
  char dir_tmpl[] = "/tmp/vxsim_link_XXXXXX";
  ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
  const std::string dir = dir_tmpl;
  const std::string link = dir + "/ttyVX";
  {
    IndicatorSim a;
    a.make_link(link);
    IndicatorSim b;
    b.make_link(link);  // replaces a's link
    // readlink writes no terminator; the zeroed buffer and the size less one make sure there is
    // one.
    char target[256] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), b.slave_path());
    Client c(link);
    EXPECT_EQ(c.exchange("D01KB\r\n"), "D01KB\r\n");
    EXPECT_TRUE(b.wait_frames(1, 1000));
    EXPECT_TRUE(a.frames().empty());
  }
  // lstat looks at the link itself, so a link left dangling would be noticed; stat would fail on
  // it just as if it were gone.
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "link removed with its simulator";

  const std::string file = dir + "/plain";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  {
    IndicatorSim s;
    EXPECT_THROW(s.make_link(file), std::system_error);
  }
  EXPECT_EQ(lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a regular file is never replaced";
  // rmdir only removes an empty directory, so the file goes first.
  unlink(file.c_str());
  rmdir(dir.c_str());
}

// ---- faults

struct LengthCase {
  std::size_t n;
  std::string reply;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
  *os << c.n << " bytes";
}

class LengthFaultTest : public SimTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(LengthFaultTest, ReplyOfExactlyN) {
  // A length below 22 cuts the normal reply, and one above it appends the filler after the CR LF:
  // 30 gives eight '#'.
  sim.set_fault("KW", Fault::exact_length(GetParam().n, '#'));
  EXPECT_EQ(client.exchange(kKw01, 300), GetParam().reply);
  EXPECT_EQ(client.exchange(kKw01), kKw01Reply) << "one-shot";
}

INSTANTIATE_TEST_SUITE_P(Lengths, LengthFaultTest,
                         ::testing::Values(LengthCase{0, ""}, LengthCase{1, "D"},
                                           LengthCase{21, kKw01Reply.substr(0, 21)},
                                           LengthCase{23, kKw01Reply + "#"},
                                           LengthCase{30, kKw01Reply + "########"}),
                         [](const ::testing::TestParamInfo<LengthCase>& info) {
                           return "n" + std::to_string(info.param.n);
                         });

TEST_F(SimTest, NoReplyIsOneShotAndPerCode) {
  sim.set_fault("KW", Fault::no_reply());
  // The KB exchange must not use up the fault waiting for KW; the first KW frame does, and the
  // second is answered normally.
  EXPECT_EQ(client.exchange("D01KB\r\n"), "D01KB\r\n") << "other codes unaffected";
  EXPECT_EQ(client.exchange(kKw01, 300), "");
  EXPECT_EQ(client.exchange(kKw01), kKw01Reply);
}

TEST_F(SimTest, PersistentFaultUntilCleared) {
  sim.set_fault("KB", Fault::no_reply().always());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.exchange("D01KB\r\n", 200), "") << i;
  sim.clear_fault("KB");
  EXPECT_EQ(client.exchange("D01KB\r\n"), "D01KB\r\n");

  sim.set_fault("KB", Fault::no_reply().always());
  sim.set_fault("KC", Fault::no_reply().always());
  sim.clear_faults();
  EXPECT_EQ(client.exchange("D01KB\r\nD01KC\r\n"), "D01KB\r\nD01KC\r\n");
}

TEST_F(SimTest, PauseSplitsReplyIntoTwoBursts) {
  sim.set_fault("KW", Fault::split(10, 150));
  ASSERT_TRUE(client.send(kKw01));
  std::vector<Burst> b = client.bursts(600, 40);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].bytes, kKw01Reply.substr(0, 10));
  EXPECT_EQ(b[1].bytes, kKw01Reply.substr(10));
  // The limit lies 50 ms under the pause that was set, as room for scheduling.
  EXPECT_GT(b[1].first_ms - b[0].last_ms, 100.0);
}

TEST_F(SimTest, LateReplyComesBeforeTheNextOne) {
  sim.set_fault("KW", Fault::late(400));
  EXPECT_EQ(client.exchange(kKw01, 150), "") << "nothing in the first 150 ms";
  // The next frame's reply queues behind the late one.
  EXPECT_EQ(client.exchange("D01KB\r\n", 600), kKw01Reply + "D01KB\r\n");
}

TEST_F(SimTest, RawBytesReplaceReply) {
  // The explicit length is needed because the text begins with a NUL, at which a plain C string
  // would end.
  const std::string junk("\x00\x01 abc\x80\xff\r", 8);
  sim.set_fault("HT", Fault::raw(junk));
  EXPECT_EQ(client.exchange("D01HT\r\n"), junk);
  // Faults are looked up by the code in the frame even when the simulator does not know it, so a
  // code that normally gets silence can be given a reply.
  sim.set_fault("XX", Fault::raw("for an unknown code"));
  EXPECT_EQ(client.exchange("D01XX\r\n"), "for an unknown code");
}

TEST_F(SimTest, FaultsCombine) {
  Fault f = Fault::raw("0123456789");
  f.delay_ms = 150;
  f.split_at = 4;
  f.pause_ms = 150;
  sim.set_fault("KW", f);
  ASSERT_TRUE(client.send(kKw01));
  std::vector<Burst> b = client.bursts(600, 60);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_GT(b[0].first_ms, 100.0);
  EXPECT_EQ(b[0].bytes, "0123");
  EXPECT_EQ(b[1].bytes, "456789");
}

class HangUpTest : public SimTest, public ::testing::WithParamInterface<std::size_t> {};

// The bytes before the hang-up must still arrive; after that the pty reports POLLHUP, a read gives
// no data and a write fails with EIO.
TEST_P(HangUpTest, ClientSeesHangUp) {
  const std::size_t k = GetParam();
  sim.set_fault("KW", Fault::hang_up_after(k));
  ASSERT_TRUE(client.send(kKw01));
  EXPECT_EQ(client.read_all(500), kKw01Reply.substr(0, k));
  pollfd p{client.fd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  char c;
  EXPECT_LE(read(client.fd(), &c, 1), 0);
  // Cleared so that the value checked below comes from the write and not from the read before it.
  errno = 0;
  EXPECT_EQ(write(client.fd(), "D", 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(sim.hung_up());
}

INSTANTIATE_TEST_SUITE_P(AfterBytes, HangUpTest, ::testing::Values(0u, 5u));

// A line rate states how long a reply takes: 22 bytes at 1200 baud are 183 ms on the wire,
// and none of them is in before its stop bit, the first one included (8.3 ms).
TEST_F(SimTest, PaceSpreadsBytesOverLineTime) {
  sim.set_pace_baud(1200);
  ASSERT_TRUE(client.send(kKw01));
  // The huge gap keeps the paced bytes in one burst, whose first and last times then measure the
  // whole reply.
  std::vector<Burst> b = client.bursts(300, 1 << 30);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].bytes, kKw01Reply);
  // At ten bits a byte, 21 byte times separate the first byte from the last, about 175 ms; the
  // lower limit allows for bytes read late.
  EXPECT_GT(b[0].last_ms - b[0].first_ms, 120.0);
  EXPECT_GE(b[0].first_ms, 8.0);
  EXPECT_GE(b[0].last_ms, 183.0);
  sim.set_pace_baud(0);
  EXPECT_EQ(client.exchange(kKw01), kKw01Reply);
}

}  // namespace
