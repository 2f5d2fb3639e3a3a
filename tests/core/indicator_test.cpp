// The typed layer's own paths against the simulator: a record is never sent when the read
// before it failed, a failed read-back is named as such, a refused value changes nothing, the
// stable read stops on time or when asked.
#include "indicator/indicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "tools/sim/indicator_sim.h"

namespace {

namespace ind = vx::indicator;

// Gives each test its own simulator and an indicator already open on it at address 1. Tests set a
// fault or a status on the simulator, call the typed layer, then check the result, the failure's
// words and the frames that reached the line.
class Layer : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on an indicator that is not open.
  void SetUp() override {
    ASSERT_EQ(indicator.open(vx::serial::resolve_name(sim.slave_path()), 9600, 1), vx::kOk)
        << indicator.describe();
  }

  std::vector<std::string> codes() const {
    std::vector<std::string> c;
    // A frame starts with D and two address digits, so the command is characters 3 and 4: "D01HT"
    // gives "HT". The order of the codes shows what was read before what was sent.
    for (const std::string& f : sim.frames()) c.push_back(f.substr(3, 2));
    return c;
  }

  // Declared before the indicator, so it is destroyed after it and the line outlives the handle
  // that uses it.
  vxsim::IndicatorSim sim;
  ind::Indicator indicator;
};

// Zeros in the fields not named would reach the indicator if a failed read went unnoticed.
TEST_F(Layer, AChangeIsNotSentWhenTheReadBeforeItFails) {
  // Each fault serves one reply, so the later change in this test reads normally without the fault
  // being cleared.
  sim.set_fault("HT", vxsim::Fault::no_reply());
  sim.set_fault("ST", vxsim::Fault::no_reply());
  EXPECT_EQ(indicator.write_batching({{4, 650}}, false, nullptr), vx::kBadReply);
  // The failure names the read that broke off the change, not the download that was asked for.
  EXPECT_EQ(indicator.last_failure().operation, "UploadBatchingSettings");
  EXPECT_EQ(indicator.write_system({{4, 12}}, false, nullptr), vx::kBadReply);
  // Neither HA nor SF appears: both changes ended at their read.
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "ST"}));
  // The next change reads again, since nothing was read.
  sim.clear_frames();
  ASSERT_EQ(indicator.write_batching({{4, 650}}, false, nullptr), vx::kOk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "HA"}));
  EXPECT_EQ(sim.batching()[4], 650);
}

TEST_F(Layer, AFailedReadBackIsNamedAsOne) {
  // With the record already read, the change below sends HA without reading first. The fault on HT
  // therefore meets the read-back and nothing earlier.
  ASSERT_EQ(indicator.read_batching(nullptr), vx::kOk);
  sim.set_fault("HT", vxsim::Fault::no_reply());
  EXPECT_EQ(indicator.write_batching({{4, 650}}, true, nullptr), vx::kBadReply);
  EXPECT_EQ(indicator.last_failure().operation, "UploadBatchingSettings (reading back to verify)");
  EXPECT_EQ(sim.batching()[4], 650);  // sent; only the read-back failed
  // What the indicator now holds is not known: the next change reads first.
  sim.clear_frames();
  // Had the copy been kept, HA alone would go out. The HT before it shows that the failed
  // read-back made the layer forget the record.
  ASSERT_EQ(indicator.write_batching({{5, 21}}, false, nullptr), vx::kOk);
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT", "HA"}));
}

TEST_F(Layer, ARefusedPutKeepsTheCopy) {
  ASSERT_EQ(indicator.read_batching(nullptr), vx::kOk);
  const ind::Batching before = indicator.batching();
  ind::Batching wide = before;
  // The first field fits and the last does not, 100000 having six digits where five are allowed. A
  // put that stored values while checking them would leave 7 behind in the copy.
  wide.value[0] = 7;
  wide.value[7] = 100000;
  EXPECT_EQ(indicator.put_batching(wide), ind::kBadArgument);
  EXPECT_EQ(indicator.last_failure().field_name, "under");
  for (int i = 0; i < ind::kBatchingFields; ++i) {
    EXPECT_EQ(indicator.batching().value[i], before.value[i]) << i;
  }
  ind::System settings = indicator.system();
  // Setting 4 has room for two characters, so 100 is refused.
  settings.value[4] = 100;
  EXPECT_EQ(indicator.write_system_whole(settings, false), ind::kBadArgument);
  EXPECT_EQ(indicator.put_setting(11, 1), vx::kNoSuchSetting);
  // The only frame is the read at the top; the refusals were all decided before the line.
  EXPECT_EQ(codes(), (std::vector<std::string>{"HT"}));
}

// Another address or another target is another indicator: what this handle read before does
// not stand for its record.
TEST_F(Layer, AMoveToAnotherIndicatorReadsItsRecordFirst) {
  vxsim::IndicatorSim other;
  struct Move {
    const char* name;
    std::function<vx::Result()> move;
    // For a new address this is the same simulator, which then plays the second indicator; for a
    // new target it is the other one.
    vxsim::IndicatorSim* lands;  // the line the next frames reach
    const char* address;
  };
  const Move moves[] = {
      {"another address", [&] { return indicator.set_address(2); }, &sim, "02"},
      {"another target",
       [&] { return indicator.open(vx::serial::resolve_name(other.slave_path()), 9600, 2); },
       &other, "02"},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    // Every round goes back to the first indicator and reads both records, so that there is an old
    // copy which the move must make void.
    ASSERT_EQ(indicator.open(vx::serial::resolve_name(sim.slave_path()), 9600, 1), vx::kOk);
    ASSERT_EQ(indicator.read_batching(nullptr), vx::kOk);
    ASSERT_EQ(indicator.read_system(nullptr), vx::kOk);
    // Set after the reads, so the old copy cannot match by chance. Clearing the frames leaves only
    // those sent after the move.
    m.lands->set_batching({31, 32, 33, 34, 35, 36, 37, 38});
    m.lands->clear_frames();
    ASSERT_EQ(m.move(), vx::kOk);
    ASSERT_EQ(indicator.write_batching({{4, 650}}, false, nullptr), vx::kOk);
    ASSERT_EQ(indicator.write_system({{4, 12}}, false, nullptr), vx::kOk);
    std::vector<std::string> sent;
    for (const std::string& f : m.lands->frames()) sent.push_back(f.substr(0, 5));
    const std::string a = std::string("D") + m.address;
    // Each record is read for itself just before its own change; reading one does not stand for
    // the other.
    EXPECT_EQ(sent, (std::vector<std::string>{a + "HT", a + "HA", a + "ST", a + "SF"}));
    // Only index 4 changes, from 35 to 650; the other values are those of the indicator moved to.
    EXPECT_EQ(m.lands->batching(), (vxsim::BatchingRecord{31, 32, 33, 34, 650, 36, 37, 38}));
  }
}

// The checks a face makes before a request reaches the line, without a handle.
TEST(CheckChanges, RefusesTheFirstChangeThatDoesNotFit) {
  // The name and the operation are empty when all changes fit. A batching index outside 0 to 7 has
  // no field to name and gives "?", while an unknown setting is named by its number.
  struct Case {
    ind::Record record;
    std::vector<ind::Change> changes;
    vx::Result result;
    std::string field_name;
    std::string operation;
  };
  // The limits are widths in characters, with the minus sign counted. A batching value has five:
  // 99999 and -9999 fit, 100000 does not. Setting 1 has one, so 9 fits and 10 does not; setting 4
  // has two, so 99 fits and -10 does not. In the row with settings 1 and 11, the first change
  // passes and the failure names 11.
  const Case cases[] = {
      {ind::Record::kBatching, {{4, 99999}, {7, -9999}}, vx::kOk, "", ""},
      {ind::Record::kBatching,
       {{4, 650}, {7, 100000}},
       ind::kBadArgument,
       "under",
       "DownloadBatchingSettings"},
      {ind::Record::kBatching, {{8, 1}}, ind::kBadArgument, "?", "DownloadBatchingSettings"},
      {ind::Record::kBatching, {{-1, 1}}, ind::kBadArgument, "?", "DownloadBatchingSettings"},
      {ind::Record::kSystem, {{1, 9}, {4, 99}, {52, 0}}, vx::kOk, "", ""},
      {ind::Record::kSystem, {{1, 10}}, ind::kBadArgument, "1", "DownloadSystemSettings"},
      {ind::Record::kSystem, {{4, -10}}, ind::kBadArgument, "4", "DownloadSystemSettings"},
      {ind::Record::kSystem, {{1, 1}, {11, 1}}, vx::kNoSuchSetting, "11", "DownloadSystemSettings"},
      {ind::Record::kSystem, {{53, 1}}, vx::kNoSuchSetting, "53", "DownloadSystemSettings"},
  };
  for (const Case& c : cases) {
    const ind::Failure f = ind::check_changes(c.record, c.changes);
    EXPECT_EQ(f.result, c.result) << c.field_name;
    EXPECT_EQ(f.field_name, c.field_name);
    EXPECT_EQ(f.operation, c.operation);
  }
  EXPECT_EQ(ind::check_select(99999).result, vx::kOk);
  EXPECT_EQ(ind::check_select(100000).result, ind::kBadArgument);
  // The selected code has five characters too, and -10000 needs six.
  EXPECT_EQ(ind::check_select(-10000).field_name, "code");
}

// The setting numbers come from one table; the simulator states them again from the wire.
TEST(SettingNumbers, OneTableAgreesWithTheWire) {
  // The range runs past both ends and through every gap, so a number missing from the table and
  // one too many would both show.
  for (int n = -1; n <= 60; ++n) {
    const bool wire = std::find(vxsim::kSettingNumbers.begin(), vxsim::kSettingNumbers.end(), n) !=
                      vxsim::kSettingNumbers.end();
    EXPECT_EQ(vx::protocol::is_setting_number(n), wire) << n;
    // kCount is the answer for a number that has no field.
    EXPECT_EQ(ind::record_field(ind::Record::kSystem, n) != vx::protocol::Field::kCount, wire) << n;
  }
  EXPECT_EQ(ind::setting_numbers_words(), "1..10, 18..24, 40..43 and 50..52");
}

TEST_F(Layer, TheStableReadEndsOnTimeOrWhenAsked) {
  using Clock = std::chrono::steady_clock;
  sim.set_status(0x7F);  // every flag off, stable among them
  ind::StableRead seen;
  const auto t0 = Clock::now();
  EXPECT_EQ(indicator.read_stable(300, 100, &seen), ind::kNotStable);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // With 300 ms and a poll every 100 ms, polls fall at about 0, 100 and 200 ms; a fourth would
  // come at the limit. That makes at least two pauses, hence the 200 ms below, while the upper
  // bound leaves room for a slow machine.
  EXPECT_EQ(seen.polls, 3);
  EXPECT_GE(ms, 200.0);
  EXPECT_LT(ms, 2000.0);
  EXPECT_FALSE(seen.stopped);
  EXPECT_EQ(indicator.describe(), "no stable reading after 3 polls from " + sim.slave_path() +
                                      "; the last: " + seen.reading.text + " with stable 0");

  int pauses = 0;
  // The function is asked at each pause and ends the read by returning false. It allows the first
  // pause and refuses the second, which gives two polls, long before the 10 s are over.
  EXPECT_EQ(indicator.read_stable(10000, 100, &seen, [&](long) { return ++pauses < 2; }),
            ind::kNotStable);
  EXPECT_EQ(seen.polls, 2);
  EXPECT_TRUE(seen.stopped);
  EXPECT_EQ(indicator.describe().rfind("stopped after 2 polls", 0), 0u);

  sim.set_status(0x3B);
  ind::Reading reading;
  // This form hands back the stable reading alone, without the count of polls.
  EXPECT_EQ(indicator.read_stable(300, 100, &reading), vx::kOk);
  EXPECT_TRUE(reading.flag(ind::Flag::kStable));
  // A success clears the earlier failure, so there is nothing left to describe.
  EXPECT_EQ(indicator.describe(), "");
}

// A line that went away is told as what happened to it, never as a cable or a rate: the
// connection's close or reset with the bytes the read had, the device server's own words.
TEST(FailureWords, ALostLineNamesHowItWent) {
  using vx::serial::LossCause;
  using vx::serial::LossReport;
  const auto loss = [](LossCause cause, int os_code, std::int32_t after, const char* text = "") {
    LossReport l;
    l.cause = cause;
    l.os_code = os_code;
    l.after_bytes = after;
    // snprintf cuts a text that is too long and always ends it with a zero. An empty text means
    // the server said nothing.
    std::snprintf(l.text, sizeof l.text, "%s", text);
    return l;
  };
  // The failures below are filled in by hand, so the test opens no port; the targets supply the
  // names and the kind of line for the words.
  const vx::serial::Target net = vx::serial::resolve_name("rfc2217://ds:4001");
  const vx::serial::Target tty = vx::serial::resolve_name("/dev/ttyUSB0");
  const std::string on = " was lost at UpdateWeightStr: ";
  // A line the server dropped without a word is a matter for the user to check, while words from
  // the server place the fault on its side. Hence two different endings.
  const std::string server_side =
      "; check that the device server is running and that no other client holds its port, then "
      "open it again";
  const std::string said_hint =
      "; the fault is on the device server's side (its serial device, or another client holding "
      "it)";
  const struct {
    vx::Result r;
    // A reference, so both targets must outlive the table.
    const vx::serial::Target& target;
    LossReport loss;
    vx::serial::OpenReport open;
    std::string message;
  } cases[] = {
      {vx::kBadReply,
       net,
       loss(LossCause::kReset, ECONNRESET, 10),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server reset the connection after 10 bytes" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kReset, ECONNRESET, 0),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server reset the connection" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kClosed, EPIPE, 1),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server closed the connection after 1 byte" + server_side},
      // The write that finds the loss sent nothing: the bytes of an earlier read tell nothing.
      {vx::kWriteFailed,
       net,
       loss(LossCause::kClosed, EPIPE, 22),
       {},
       "-3: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server closed the connection" + server_side},
      {vx::kBadReply,
       net,
       loss(LossCause::kServerText, EPIPE, 30, "Device open failure: Value or file not found"),
       {},
       "-4: the line to the indicator at address 1 on rfc2217://ds:4001" + on +
           "the device server said \"Device open failure: Value or file not found\" and hung up" +
           said_hint},
      {vx::kWriteFailed,
       tty,
       loss(LossCause::kGone, EIO, 0),
       {},
       "-3: the line to the indicator at address 1 on /dev/ttyUSB0" + on +
           "the device went away (" + std::strerror(EIO) +
           "); check that the adapter is plugged in, then open the port again"},
      // While opening: an orderly close is no reset, and a refused option names tcp://.
      {vx::kPortFailed,
       net,
       loss(LossCause::kClosed, EPIPE, 0),
       {vx::serial::OpenCause::kOther, EPIPE, 0},
       "-1: cannot open rfc2217://ds:4001: the device server closed the connection while "
       "negotiating" +
           server_side},
      {vx::kPortFailed,
       net,
       loss(LossCause::kServerText, EPIPE, 0, "Port already in use"),
       {vx::serial::OpenCause::kHeld, EPIPE, 0},
       "-1: cannot open rfc2217://ds:4001: the device server said \"Port already in use\" and "
       "hung up" +
           said_hint},
      {vx::kPortFailed,
       net,
       {},
       {vx::serial::OpenCause::kConfig, EOPNOTSUPP, 0},
       "-1: cannot open rfc2217://ds:4001: the device server refused the Com Port Control option "
       "(RFC 2217), so the rate cannot reach its line; if its port is a raw TCP one, name it "
       "with tcp://HOST:PORT"},
  };
  for (const auto& c : cases) {
    ind::Failure f;
    f.result = c.r;
    // The operation appears in the words of a lost line; the messages for a failed open do not use
    // it.
    f.operation = c.r == vx::kPortFailed ? "Open" : "UpdateWeightStr";
    // The rate is filled in although no expected message shows 9600, so a description that blamed
    // the rate for a lost line would fail here.
    f.rate = 9600;
    f.open = c.open;
    f.loss = c.loss;
    // The whole message is compared, so a change of wording in describe has to be made in this
    // table too. The last argument is the address that the messages name.
    EXPECT_EQ(ind::describe(f, c.target, 1), c.message);
  }
}

}  // namespace
