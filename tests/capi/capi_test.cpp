// libvx's C functions against the simulator on a pty: opening and its causes, the weight as
// UTF-8 text with its parse and flags, keys, both records, logs, the recovery of a lost line
// and the boundary's own codes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "indicator_sim.h"
#include "vx/vx.h"

namespace {

// Text buffers start as junk so that a test sees whether they were written.
constexpr char kJunk = '#';

// Gives a test its own simulator and a handle opened on it at address 1. TearDown closes the
// handle while sim still exists, because the members are destroyed only after it has run.
class Capi : public ::testing::Test {
 protected:
  void SetUp() override {
    char cause[256];
    // A fatal failure here skips the test body, but TearDown still runs. The handle is then null,
    // which vx_close accepts.
    ASSERT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &ind, cause, sizeof cause), VX_OK)
        << cause;
  }
  void TearDown() override { vx_close(ind); }

  std::string frame() {
    char text[VX_TEXT_MAX];
    // EXPECT and not ASSERT: the fatal form returns without a value and so does not compile in a
    // function that returns a string.
    EXPECT_EQ(vx_last_frame(ind, text, sizeof text), VX_OK);
    return text;
  }

  vxsim::IndicatorSim sim;
  vx_indicator* ind = nullptr;
};

// One character for a flag, in the order zero, tare, gross, hold, low, high, stable. A value other
// than 0 or 1 becomes '?', so a flag left at the caller's junk fill cannot pass for a real one.
std::string flags_of(const vx_flags& f) {
  std::string out;
  for (int32_t v : {f.zero, f.tare, f.gross, f.hold, f.low, f.high, f.stable}) {
    out += v == 1 ? '1' : v == 0 ? '0' : '?';
  }
  return out;
}

// The record's values in the order of the struct (memcmp would compare its padding too).
std::vector<int64_t> values(const vx_batching& b) {
  return {b.code, b.final, b.optional, b.preliminary, b.fall, b.over, b.under, b.zeroband};
}

TEST(CapiOpen, FailuresSayWhy) {
  vxsim::IndicatorSim sim;
  char plain[] = "/tmp/vx-capi-plain-XXXXXX";
  const int fd = mkstemp(plain);
  ASSERT_GE(fd, 0);
  close(fd);
  const std::string kNotAddress =
      " is not an indicator address: 1..99 (the frame carries the address in two digits)";
  const std::string kNothingSent = "; nothing was sent";
  struct Case {
    std::string device;
    int32_t address;
    int code;
    std::string cause;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB9", 1, VX_E_PORT,
       "-1: cannot open /nonexistent/ttyUSB9: no such device (No such file or directory); check "
       "the name, and that the adapter is plugged in (vxctl ports lists the ports of this "
       "machine)"},
      {plain, 1, VX_E_PORT,
       "-1: cannot open " + std::string(plain) + ": not a serial device (a regular file)"},
      {sim.slave_path(), 0, VX_E_ADDRESS, "-2: address 0" + kNotAddress},
      {sim.slave_path(), 1000, VX_E_ADDRESS, "-2: address 1000" + kNotAddress},
      // The interface's ID takes these, the frame's two digits do not: 123 would reach 12.
      {sim.slave_path(), 100, VX_E_ARGUMENT, "address 100" + kNotAddress + kNothingSent},
      {sim.slave_path(), 123, VX_E_ARGUMENT, "address 123" + kNotAddress + kNothingSent},
      {sim.slave_path(), 999, VX_E_ARGUMENT, "address 999" + kNotAddress + kNothingSent},
      // The address is refused before the device is tried.
      {"/nonexistent/ttyUSB9", -5, VX_E_ADDRESS, "-2: address -5" + kNotAddress},
      {"/nonexistent/ttyUSB9", 100, VX_E_ARGUMENT, "address 100" + kNotAddress + kNothingSent},
  };
  for (const Case& c : cases) {
    vx_indicator* ind = reinterpret_cast<vx_indicator*>(&sim);  // junk, must become null
    char cause[256];
    EXPECT_EQ(vx_open(c.device.c_str(), 9600, c.address, &ind, cause, sizeof cause), c.code)
        << c.device;
    EXPECT_EQ(ind, nullptr);
    EXPECT_EQ(std::string(cause), c.cause);
  }
  unlink(plain);
  // A cause buffer is optional; an out pointer and a device are not.
  vx_indicator* ind = nullptr;
  EXPECT_EQ(vx_open("/nonexistent/ttyUSB9", 9600, 1, &ind, nullptr, 0), VX_E_PORT);
  EXPECT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, nullptr, nullptr, 0), VX_E_ARGUMENT);
  EXPECT_EQ(vx_open(nullptr, 9600, 1, &ind, nullptr, 0), VX_E_ARGUMENT);
  // A cause that does not fit is cut, never overrun.
  char small[8];
  std::memset(small, kJunk, sizeof small);
  EXPECT_EQ(vx_open("/nonexistent/ttyUSB9", 9600, 1, &ind, small, sizeof small), VX_E_PORT);
  EXPECT_EQ(std::string(small), "-1: can");
}

TEST(CapiOpen, PortHeldByAnotherHandle) {
  vxsim::IndicatorSim sim;
  vx_indicator* first = nullptr;
  vx_indicator* second = nullptr;
  char cause[256];
  ASSERT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &first, cause, sizeof cause), VX_OK);
  // The holder is the first handle of this same process, so a port is exclusive to one handle and
  // not just to one process.
  EXPECT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &second, cause, sizeof cause), VX_E_PORT);
  EXPECT_EQ(std::string(cause), "-1: cannot open " + sim.slave_path() +
                                    ": another process holds it (which one cannot be seen from "
                                    "here); end that program or wait until it lets go");
  vx_close(first);
  // The same path opens once the first handle is closed, which shows that vx_close gives the port
  // back and that the refused attempt left no claim on it.
  ASSERT_EQ(vx_open(sim.slave_path().c_str(), 9600, 1, &second, cause, sizeof cause), VX_OK);
  vx_close(second);
  vx_close(nullptr);
}

TEST(CapiOpen, ByPortNumberThroughTheEnvironment) {
  vxsim::IndicatorSim sim;
  setenv("VX_COM47", sim.slave_path().c_str(), 1);
  vx_indicator* ind = nullptr;
  char cause[256];
  ASSERT_EQ(vx_open_port(47, 9600, 3, &ind, cause, sizeof cause), VX_OK) << cause;
  sim.set_address(3);
  EXPECT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_OK);
  vx_close(ind);
  unsetenv("VX_COM47");
  setenv("VX_COM48", "/nonexistent/ttyS47", 1);
  EXPECT_EQ(vx_open_port(48, 9600, 1, &ind, cause, sizeof cause), VX_E_PORT);
  EXPECT_EQ(std::string(cause).rfind(
                "-1: cannot open COM48 (/nonexistent/ttyS47): no such device (No such file or "
                "directory); ",
                0),
            0u)
      << cause;
  unsetenv("VX_COM48");
  EXPECT_EQ(vx_open_port(0, 9600, 1, &ind, cause, sizeof cause), VX_E_PORT);
  EXPECT_EQ(std::string(cause), "-1: COM0 maps to no device: a port number is 1..255");
  // A mapping in the environment makes no port of a number beyond the range, nor of its text.
  setenv("VX_COM300", sim.slave_path().c_str(), 1);
  EXPECT_EQ(vx_open_port(300, 9600, 1, &ind, cause, sizeof cause), VX_E_PORT);
  EXPECT_EQ(std::string(cause), "-1: COM300 maps to no device: a port number is 1..255");
  EXPECT_EQ(vx_open("300", 9600, 1, &ind, cause, sizeof cause), VX_E_PORT);
  EXPECT_EQ(std::string(cause), "-1: COM300 maps to no device: a port number is 1..255");
  unsetenv("VX_COM300");
}

TEST_F(Capi, WeightTextValueUnitAndFlags) {
  struct Case {
    const char* weight;  // the simulator's 11 characters, in Windows-1252
    std::uint8_t status;
    bool has_value;
    double value;
    const char* unit;   // UTF-8
    const char* flags;  // zero tare gross hold low high stable
  };
  // protocol/weight_text reads the number; text of another shape gives none.
  const Case cases[] = {
      {"+0001250 kg", 0x3B, true, 1250.0, "kg", "0010001"},
      {"  -12.50 lb", 0x7F, true, -12.5, "lb", "0000000"},
      {"-0000000 kg", 0x40, true, 0.0, "kg", "1111110"},
      {"+  7.25 t", 0x3F, true, 7.25, "t", "0000001"},
      {"  3.5 k\xE9", 0x3B, false, 0.0, "", "0010001"},
      {"+0001250", 0x3B, false, 0.0, "", "0010001"},
      {"  OVERLOAD ", 0x3B, false, 0.0, "", "0010001"},
      {"   OL    kg", 0x3B, false, 0.0, "kg", "0010001"},  // no number, its unit kept
      // A zero status byte ends the text there: no number, every flag on.
      {"+0001250 kg", 0x00, false, 0.0, "", "1111111"},
  };
  for (const Case& c : cases) {
    sim.set_weight(c.weight);
    sim.set_status(c.status);
    char text[VX_TEXT_MAX];
    vx_weight w;
    std::memset(&w, 0x55, sizeof w);
    ASSERT_EQ(vx_read_weight(ind, text, sizeof text, &w), VX_OK) << c.weight;
    // The whole reply, as CVX keeps it, in UTF-8.
    std::string field = std::string(c.weight) + std::string(11 - std::strlen(c.weight), ' ');
    for (auto at = field.find('\xE9'); at != std::string::npos; at = field.find('\xE9', at)) {
      field.replace(at, 1, "\xC3\xA9");
    }
    const std::string expected =
        c.status == 0 ? "D01KW  "
                      : "D01KW  " + std::string(1, char(c.status)) + " " + field + "\r\n";
    EXPECT_EQ(std::string(text), expected) << c.weight;
    EXPECT_EQ(w.has_value, c.has_value ? 1 : 0) << c.weight;
    EXPECT_EQ(w.value, c.value) << c.weight;
    if (c.value == 0.0) {
      EXPECT_FALSE(std::signbit(w.value)) << c.weight;
    }
    EXPECT_STREQ(w.unit, c.unit) << c.weight;
    EXPECT_EQ(flags_of(w.flags), c.flags) << c.weight;
  }
}

TEST_F(Capi, TextThatDoesNotFitIsCutAtACharacter) {
  sim.set_weight("  3.5 k\xE9");  // é is byte 16 and 17 of the UTF-8 text
  struct Case {
    size_t size;
    int code;
    std::string text;
  };
  const std::string whole = "D01KW  ;   3.5 k\xC3\xA9   \r\n";
  // A size of n leaves n - 1 bytes for text. 17 holds bytes 0 to 15; 18 has room for only the
  // first byte of é and stops at the same place; 19 takes both. The whole text is 23 bytes, so 24
  // is the smallest size that gives VX_OK.
  const Case cases[] = {
      {0, VX_E_SPACE, "#"},
      {1, VX_E_SPACE, ""},
      {8, VX_E_SPACE, "D01KW  "},
      {17, VX_E_SPACE, whole.substr(0, 16)},
      {18, VX_E_SPACE, whole.substr(0, 16)},  // not half of é
      {19, VX_E_SPACE, whole.substr(0, 18)},
      {whole.size(), VX_E_SPACE, whole.substr(0, whole.size() - 1)},
      {whole.size() + 1, VX_OK, whole},
  };
  for (const Case& c : cases) {
    char text[64];
    std::memset(text, kJunk, sizeof text);
    // With size 0 nothing is written, and without this zero the string built from the junk would
    // run past the array.
    text[sizeof text - 1] = '\0';
    vx_weight w{};
    EXPECT_EQ(vx_read_weight(ind, text, c.size, &w), c.code) << c.size;
    // For size 0 only the first byte is compared, to see that it is still junk. For the other
    // sizes the text must match up to its terminator.
    EXPECT_EQ(std::string(text).substr(0, c.size == 0 ? 1 : std::string::npos), c.text) << c.size;
    // The reading is whole whatever the buffer (no number: the unit is no ASCII word).
    EXPECT_EQ(w.has_value, 0);
    EXPECT_EQ(w.flags.stable, 1);
  }
  // Neither the text nor the parse is required.
  EXPECT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_OK);
}

TEST_F(Capi, FailedExchangeKeepsTheLastReading) {
  char text[VX_TEXT_MAX];
  // Before the first reading this is still a success, with a fixed text in place of a reply.
  ASSERT_EQ(vx_last_weight(ind, text, sizeof text, nullptr), VX_OK);
  EXPECT_STREQ(text, "No data.");
  sim.set_weight("+0000042 kg");
  ASSERT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_OK);
  // The simulator now shows another weight than the one read, so a 42 in the loop can only come
  // from the copy the handle kept.
  sim.set_weight("+0000099 kg");
  // A complete weight reply is 22 bytes: 7 of header, the status, a space, 11 of weight and the
  // line end. The second fault therefore asks for one byte fewer, and both must count as a failed
  // exchange.
  for (const vxsim::Fault& fault : {vxsim::Fault::no_reply(), vxsim::Fault::exact_length(21)}) {
    sim.set_fault("KW", fault);
    std::memset(text, kJunk, sizeof text);
    vx_weight w;
    std::memset(&w, 0x55, sizeof w);
    const vx_weight junk = w;
    EXPECT_EQ(vx_read_weight(ind, text, sizeof text, &w), VX_E_REPLY);
    // On a failed reply neither output is touched: the buffer keeps its junk and the struct its
    // fill. A caller gets the older reading only by asking for it with vx_last_weight.
    EXPECT_EQ(text[0], kJunk);
    EXPECT_EQ(std::memcmp(&w, &junk, sizeof w), 0);
    ASSERT_EQ(vx_last_weight(ind, text, sizeof text, &w), VX_OK);
    EXPECT_EQ(std::string(text), "D01KW  ; +0000042 kg\r\n");
    EXPECT_DOUBLE_EQ(w.value, 42.0);
  }
}

TEST_F(Capi, KeysSendTheirCodes) {
  const std::pair<vx_key, const char*> cases[] = {
      {VX_KEY_NULL, "D01KZ\r\n"},           {VX_KEY_TARE, "D01KT\r\n"},
      {VX_KEY_PRINT_BATCHING, "D01KB\r\n"}, {VX_KEY_PRINT_RESULT, "D01KC\r\n"},
      {VX_KEY_BATCHING_START, "D01KS\r\n"}, {VX_KEY_BATCHING_END, "D01KP\r\n"},
  };
  for (const auto& [key, expected] : cases) {
    EXPECT_EQ(vx_press(ind, key), VX_OK) << expected;
    EXPECT_EQ(frame(), expected);
  }
  // Tare reaches the simulator: tare on, gross off in the next reading.
  vx_weight w{};
  ASSERT_EQ(vx_read_weight(ind, nullptr, 0, &w), VX_OK);
  EXPECT_EQ(w.flags.tare, 1);
  EXPECT_EQ(w.flags.gross, 0);
  // A C caller can pass a number that is no key, so the function has to check the range itself
  // instead of relying on the enum type.
  for (int bad : {-1, 6, 1000}) {
    EXPECT_EQ(vx_press(ind, static_cast<vx_key>(bad)), VX_E_ARGUMENT) << bad;
  }
  EXPECT_EQ(vx_select_batching(ind, 3), VX_OK);
  // The batching code is sent as five digits padded with zeros: 3 becomes 00003.
  EXPECT_EQ(frame(), "D01HE00003\r\n");
  EXPECT_EQ(sim.current_code(), 3);
  sim.set_fault("KT", vxsim::Fault::no_reply());
  // Sending the key is not enough for success: without a reply the press is reported as failed.
  EXPECT_EQ(vx_press(ind, VX_KEY_TARE), VX_E_REPLY);
}

TEST_F(Capi, BatchingRecordBothWays) {
  // The simulator keeps the wire order: code, zeroband, optional, preliminary, final, fall,
  // over, under.
  sim.set_batching({4, 8, 3, 1400, 1500, 20, 30, 40});
  vx_batching b;
  std::memset(&b, 0x55, sizeof b);
  ASSERT_EQ(vx_upload_batching(ind, &b), VX_OK);
  // The same record in the struct's order. The eight values differ, so two fields swapped on the
  // way would show: the second number on the wire, 8, is zeroband and comes last here, and the
  // fifth, 1500, is final and comes second.
  const vx_batching up = {4, 1500, 3, 1400, 20, 30, 40, 8};
  EXPECT_EQ(values(b), values(up));
  // The copy in the handle, without an exchange.
  vx_batching kept{};
  ASSERT_EQ(vx_get_batching(ind, &kept), VX_OK);
  EXPECT_EQ(values(kept), values(up));

  const vx_batching down = {7, 600, 5, 550, 10, 11, -12, 13};
  ASSERT_EQ(vx_download_batching(ind, &down), VX_OK);
  EXPECT_EQ(sim.batching(), (vxsim::BatchingRecord{7, 13, 5, 550, 600, 10, 11, -12}));
  // A value wider than its field is refused whole: the copy keeps what it had.
  vx_batching wide = down;
  wide.final = 1;
  // This needs 33 bits. Cut to 32 it would be -2, a believable value for under, so the range must
  // be checked before narrowing. The changed final is valid by itself and shows whether part of
  // the record was stored.
  wide.under = 0x1FFFFFFFELL;
  ASSERT_EQ(vx_put_batching(ind, &wide), VX_E_ARGUMENT);
  ASSERT_EQ(vx_get_batching(ind, &kept), VX_OK);
  EXPECT_EQ(values(kept), values(down));
  // NULL sends the handle's copy as it is.
  kept.final = 650;
  ASSERT_EQ(vx_put_batching(ind, &kept), VX_OK);
  ASSERT_EQ(vx_download_batching(ind, nullptr), VX_OK);
  // Index 4 is final in the wire order. The 650 was only put into the handle, so it reached the
  // simulator through the download with NULL.
  EXPECT_EQ(sim.batching()[4], 650);
  ASSERT_EQ(vx_upload_batching(ind, nullptr), VX_OK);

  sim.set_fault("HT", vxsim::Fault::no_reply());
  EXPECT_EQ(vx_upload_batching(ind, &b), VX_E_REPLY);
}

TEST_F(Capi, SystemSettingsByNumber) {
  int32_t numbers[VX_SETTING_SLOTS];
  ASSERT_EQ(vx_setting_numbers(numbers, VX_SETTING_SLOTS), 24);
  EXPECT_EQ(numbers[0], 1);
  // The numbers have gaps: position 10 already holds 18, and the last position, 23, holds 52. A
  // position must therefore not be used as a setting number.
  EXPECT_EQ(numbers[10], 18);
  EXPECT_EQ(numbers[23], 52);
  // With no array and no room the call still returns the count, so a caller can ask for the size
  // first.
  EXPECT_EQ(vx_setting_numbers(nullptr, 0), 24);

  vxsim::SystemRecord rec{};
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<int>(i % 10);
  sim.set_system_settings(rec);
  vx_system s;
  std::memset(&s, 0x55, sizeof s);
  ASSERT_EQ(vx_upload_system(ind, &s), VX_OK);
  // The struct is indexed by setting number and the wire record by position. Setting 52 is at
  // position 23, where the loop above put 23 % 10 = 3.
  for (size_t i = 0; i < 24; ++i) EXPECT_EQ(s.value[numbers[i]], rec[i]) << numbers[i];
  // These slots belong to no setting. They held the 0x55 fill before the upload, so a 0 shows that
  // the call clears them.
  for (int gap : {0, 11, 17, 25, 39, 44, 49}) EXPECT_EQ(s.value[gap], 0) << gap;

  // The start value is not one of those in rec, so a call that returns VX_OK without writing is
  // noticed.
  int32_t v = -7;
  EXPECT_EQ(vx_get_setting(ind, 4, &v), VX_OK);
  EXPECT_EQ(v, rec[3]);
  for (int bad : {0, 11, 53, -1, 1000}) {
    EXPECT_EQ(vx_get_setting(ind, bad, &v), VX_E_SETTING) << bad;
    EXPECT_EQ(vx_put_setting(ind, bad, 1), VX_E_SETTING) << bad;
  }
  ASSERT_EQ(vx_put_setting(ind, 4, 12), VX_OK);
  ASSERT_EQ(vx_download_system(ind, nullptr), VX_OK);
  EXPECT_EQ(sim.system_setting(4), 12);

  s.value[52] = 9;
  s.value[11] = 77;  // not a setting: ignored
  ASSERT_EQ(vx_download_system(ind, &s), VX_OK);
  EXPECT_EQ(sim.system_setting(52), 9);
  vx_system kept;
  ASSERT_EQ(vx_get_system(ind, &kept), VX_OK);
  // The 77 handed in at slot 11 was dropped and did not find its way into the handle's copy.
  EXPECT_EQ(kept.value[11], 0);
  EXPECT_EQ(kept.value[52], 9);
}

// Another address is another indicator: a change by name there reads that indicator's record
// first and sends it with the change, never the record read at the address before. The
// simulator answers every address; its record is swapped between the two to stand for the
// second indicator's.
TEST_F(Capi, ChangeAfterAnAddressChangeReadsThatIndicatorFirst) {
  struct RecordCase {
    const char* name;
    std::function<void(int)> load;  // the simulator's record: every value seed * 10 + index
    std::function<int()> upload;
    std::function<int()> change;  // one field, to 7
    const char* upload_code;
    const char* download_code;
    std::string second_record;  // the payload sent at address 2: seed 2, the change applied
  };
  const vx_change final7 = {VX_BT_FINAL, 7};
  const vx_change setting4 = {4, 7};
  const RecordCase cases[] = {
      {"batching",
       [&](int seed) {
         vxsim::BatchingRecord r{};
         for (int i = 0; i < 8; ++i) r[i] = seed * 10 + i;
         sim.set_batching(r);
       },
       [&] { return vx_upload_batching(ind, nullptr); },
       [&] { return vx_change_batching(ind, &final7, 1, 0, nullptr); }, "HT", "HA",
       "00020,00021,00022,00023,00007,00025,00026,00027"},
      {"system",
       [&](int seed) {
         vxsim::SystemRecord r{};
         for (int i = 0; i < 24; ++i) r[i] = (seed * 10 + i) % (i == 3 || i == 4 ? 100 : 10);
         sim.set_system_settings(r);
       },
       [&] { return vx_upload_system(ind, nullptr); },
       [&] { return vx_change_system(ind, &setting4, 1, 0, nullptr); }, "ST", "SF",
       // 24 fields in frame order; setting 4 (the fourth, two wide) is the change.
       "012072456789000120304567890123"},
  };
  const auto sent = [&] {
    std::vector<std::string> out;
    for (const std::string& f : sim.frames()) out.push_back(f.substr(0, 5));
    return out;
  };
  for (const RecordCase& c : cases) {
    ASSERT_EQ(vx_set_address(ind, 1), VX_OK);
    c.load(1);
    ASSERT_EQ(c.upload(), VX_OK) << c.name;
    c.load(2);
    sim.clear_frames();
    ASSERT_EQ(vx_set_address(ind, 2), VX_OK);
    ASSERT_EQ(c.change(), VX_OK) << c.name;
    const std::string up = std::string("D02") + c.upload_code;
    const std::string down = std::string("D02") + c.download_code;
    ASSERT_EQ(sent(), (std::vector<std::string>{up, down})) << c.name;
    EXPECT_EQ(sim.frames()[1], down + c.second_record + "\r\n") << c.name;
    // Read at this address now: the next change needs no read, nor after the same address again.
    sim.clear_frames();
    ASSERT_EQ(vx_set_address(ind, 2), VX_OK);
    ASSERT_EQ(c.change(), VX_OK) << c.name;
    EXPECT_EQ(sent(), (std::vector<std::string>{down})) << c.name;
    // Back at the first address: read again.
    sim.clear_frames();
    ASSERT_EQ(vx_set_address(ind, 1), VX_OK);
    ASSERT_EQ(c.change(), VX_OK) << c.name;
    EXPECT_EQ(sent(), (std::vector<std::string>{"D01" + std::string(c.upload_code),
                                                "D01" + std::string(c.download_code)}))
        << c.name;
  }
}

TEST_F(Capi, LogsAndAddress) {
  ASSERT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_OK);
  EXPECT_EQ(frame(), "D01KW\r\n");
  char reply[VX_TEXT_MAX];
  ASSERT_EQ(vx_last_reply(ind, reply, sizeof reply), VX_OK);
  EXPECT_EQ(std::string(reply), "D01KW  ; +0000000 kg\r\n");
  EXPECT_EQ(vx_last_frame(ind, reply, 4), VX_E_SPACE);
  EXPECT_STREQ(reply, "D01");

  int32_t a = 0;
  EXPECT_EQ(vx_set_address(ind, 1000), VX_E_ADDRESS);
  EXPECT_EQ(vx_set_address(ind, 123), VX_E_ARGUMENT);  // would reach the indicator at 12
  char cause[256];
  ASSERT_EQ(vx_last_failure(ind, cause, sizeof cause), VX_OK);
  EXPECT_STREQ(cause,
               "address 123 is not an indicator address: 1..99 (the frame carries the address in "
               "two digits); nothing was sent");
  ASSERT_EQ(vx_get_address(ind, &a), VX_OK);
  EXPECT_EQ(a, 1);
  ASSERT_EQ(vx_set_address(ind, 42), VX_OK);
  ASSERT_EQ(vx_get_address(ind, &a), VX_OK);
  EXPECT_EQ(a, 42);
  sim.set_address(1);  // the simulator no longer answers this handle
  EXPECT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_E_REPLY);
  EXPECT_EQ(frame(), "D42KW\r\n");
}

TEST(CapiBoundary, NullHandleIsRefused) {
  char text[16];
  int32_t v = 0;
  vx_weight w{};
  vx_batching b{};
  vx_system s{};
  // The lambdas bring functions of different signatures to one type. Up to the two change calls at
  // the end, the other arguments are usable, so only the null handle can cause the refusal.
  const std::function<int()> calls[] = {
      [&] { return vx_set_address(nullptr, 1); },
      [&] { return vx_get_address(nullptr, &v); },
      [&] { return vx_read_weight(nullptr, text, sizeof text, &w); },
      [&] { return vx_last_weight(nullptr, text, sizeof text, &w); },
      [&] { return vx_press(nullptr, VX_KEY_TARE); },
      [&] { return vx_select_batching(nullptr, 1); },
      [&] { return vx_get_batching(nullptr, &b); },
      [&] { return vx_put_batching(nullptr, &b); },
      [&] { return vx_upload_batching(nullptr, &b); },
      [&] { return vx_download_batching(nullptr, &b); },
      [&] { return vx_get_setting(nullptr, 1, &v); },
      [&] { return vx_put_setting(nullptr, 1, 1); },
      [&] { return vx_get_system(nullptr, &s); },
      [&] { return vx_put_system(nullptr, &s); },
      [&] { return vx_upload_system(nullptr, &s); },
      [&] { return vx_download_system(nullptr, &s); },
      [&] { return vx_last_frame(nullptr, text, sizeof text); },
      [&] { return vx_last_reply(nullptr, text, sizeof text); },
      [&] { return vx_last_failure(nullptr, text, sizeof text); },
      [&] { return vx_change_batching(nullptr, nullptr, 0, 0, nullptr); },
      [&] { return vx_change_system(nullptr, nullptr, 0, 0, nullptr); },
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    // The index tells which entry of the list failed, as a lambda has no name to print.
    EXPECT_EQ(calls[i](), VX_E_ARGUMENT) << "call " << i;
  }
}

TEST(CapiBoundary, EveryCodeHasItsOwnMessage) {
  const int codes[] = {VX_OK,      VX_E_PORT,      VX_E_ADDRESS, VX_E_WRITE,
                       VX_E_REPLY, VX_E_READ_ONLY, VX_E_SETTING, VX_E_ARGUMENT,
                       VX_E_SPACE, VX_E_MEMORY,    VX_E_MISMATCH};
  std::vector<std::string> seen;
  for (int code : codes) {
    const std::string m = vx_strerror(code);
    // A code without a text of its own is caught here. The comparison with the others would miss
    // it as long as it was the only one.
    EXPECT_NE(m, "unknown result code") << code;
    for (const std::string& other : seen) EXPECT_NE(m, other) << code;
    seen.push_back(m);
  }
  for (int code : {1, -7, -99, -104}) EXPECT_STREQ(vx_strerror(code), "unknown result code");
  EXPECT_STREQ(vx_version(), "1.0.0");
}

TEST(CapiThreads, SeparateHandlesRunAtOnce) {
  constexpr int kHandles = 4;
  std::vector<std::unique_ptr<vxsim::IndicatorSim>> sims;
  // Sized in advance, so that the address of an element handed to vx_open stays valid and the
  // threads can index the vector without changing it.
  std::vector<vx_indicator*> inds(kHandles);
  for (int i = 0; i < kHandles; ++i) {
    sims.push_back(std::make_unique<vxsim::IndicatorSim>());
    // The digit makes the weight the full 11 characters and different for each simulator: handle 2
    // must read "+0000002 kg". A reply that went to the wrong handle would give another value.
    sims.back()->set_weight("+000000" + std::to_string(i) + " kg");
    ASSERT_EQ(vx_open(sims.back()->slave_path().c_str(), 9600, 1, &inds[i], nullptr, 0), VX_OK);
  }
  std::vector<int> good(kHandles, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHandles; ++i) {
    // i is captured by value because the loop changes it while the thread runs. The rest is shared
    // by reference without a lock, since a thread writes only its own element of good and the main
    // thread reads them after the joins.
    threads.emplace_back([&, i] {
      for (int n = 0; n < 10; ++n) {
        vx_weight w{};
        if (vx_read_weight(inds[i], nullptr, 0, &w) == VX_OK && w.value == i) ++good[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kHandles; ++i) {
    EXPECT_EQ(good[i], 10) << i;
    vx_close(inds[i]);
  }
}

}  // namespace

namespace {

// vx_take_note until none is left: each note's kind and words.
std::vector<std::pair<int32_t, std::string>> take_notes(vx_indicator* ind) {
  std::vector<std::pair<int32_t, std::string>> notes;
  // The limit ends the test if the handle never reports that no note is left.
  for (int i = 0; i < 100; ++i) {
    char text[VX_TEXT_MAX];
    std::memset(text, kJunk, sizeof text);
    vx_note n{-1, -1};
    EXPECT_EQ(vx_take_note(ind, &n, text, sizeof text), VX_OK);
    if (n.kind == VX_NOTE_NONE) {
      // With no note to give, the call still writes the buffer: the junk must have become an empty
      // text.
      EXPECT_STREQ(text, "");
      break;
    }
    // Both directions are checked: a recovery has a positive duration, and a note of another kind
    // has none.
    EXPECT_EQ(n.seconds > 0, n.kind == VX_NOTE_RECOVERED) << text;
    notes.emplace_back(n.kind, text);
  }
  return notes;
}

// A byte 5 ms after a whole weight reply: framed (the default) the reading is taken and the
// byte thrown away before the next frame; vx_set_framing(ind, 0) reads as the COM server
// does and refuses the 23 bytes.
TEST_F(Capi, FramingDecidesABytePastTheReply) {
  const std::string reply = "D01KW  ;   +12.50 kg\r\n";
  sim.set_weight("  +12.50 kg");
  vxsim::Fault late_byte = vxsim::Fault::raw(reply + "X");
  late_byte.delay_ms = 30;
  late_byte.split_at = reply.size();
  late_byte.pause_ms = 5;
  for (const int framed : {1, 0}) {
    SCOPED_TRACE(framed ? "framed" : "gap");
    if (!framed) {
      ASSERT_EQ(vx_set_framing(ind, 0), VX_OK);
    }
    sim.set_fault("KW", late_byte);
    EXPECT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), framed ? VX_OK : VX_E_REPLY);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    char text[VX_TEXT_MAX];
    EXPECT_EQ(vx_read_weight(ind, text, sizeof text, nullptr), VX_OK);
    EXPECT_EQ(std::string(text), reply);
  }
  EXPECT_EQ(vx_set_framing(nullptr, 1), VX_E_ARGUMENT);
}

// A pty replaced at the same path, as an adapter replugged: with recovery on, the handle reads
// again by itself and tells the loss and the recovery once each; off, it stays lost.
TEST(CapiRecovery, ALostLineComesBackWhenAskedFor) {
  // The process id keeps the path apart from that of another run of this test at the same time.
  const std::string link = "/tmp/vx-capi-link-" + std::to_string(getpid());
  for (const int enabled : {1, 0}) {
    SCOPED_TRACE(enabled ? "recovery on" : "recovery off");
    auto sim = std::make_unique<vxsim::IndicatorSim>();
    sim->make_link(link);
    vx_indicator* ind = nullptr;
    char text[VX_TEXT_MAX];
    ASSERT_EQ(vx_open(link.c_str(), 9600, 1, &ind, text, sizeof text), VX_OK) << text;
    EXPECT_EQ(vx_set_recovery(ind, enabled), VX_OK);
    ASSERT_EQ(vx_read_weight(ind, nullptr, 0, nullptr), VX_OK);
    // The new simulator is built before the assignment destroys the old one. Both ptys exist for a
    // moment, so the new one cannot get the old device name, and only the link leads to it.
    sim = std::make_unique<vxsim::IndicatorSim>();  // the old pty goes, a new one comes
    sim->make_link(link);
    const int lost = vx_read_weight(ind, nullptr, 0, nullptr);
    // The loss may show when the request is written or only when the reply is awaited, so both
    // codes are accepted. The first read fails even with recovery on.
    EXPECT_TRUE(lost == VX_E_WRITE || lost == VX_E_REPLY) << lost;
    ASSERT_EQ(vx_last_failure(ind, text, sizeof text), VX_OK);
    EXPECT_NE(std::string(text).find(" was lost at UpdateWeightStr: the device went away"),
              std::string::npos)
        << text;
    int r = lost;
    // 40 waits of 50 ms give 2 s, plus the time of the reads. With recovery off the loop runs to
    // its end, which shows that repeated reads alone do not bring the line back.
    for (int i = 0; i < 40 && r != VX_OK; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      r = vx_read_weight(ind, nullptr, 0, nullptr);
    }
    const auto notes = take_notes(ind);
    if (enabled) {
      EXPECT_EQ(r, VX_OK) << "read again within 2 s";
      ASSERT_EQ(notes.size(), 2u);
      EXPECT_EQ(notes[0].first, VX_NOTE_LOST);
      EXPECT_EQ(notes[1].first, VX_NOTE_RECOVERED);
      EXPECT_EQ(notes[1].second.rfind("the line to the indicator at address 1 on " + link +
                                          " was lost (the device went away",
                                      0),
                0u)
          << notes[1].second;
      // The text must give a time that starts with "0.", so the line has to be back within one
      // second, a tighter limit than the loop's.
      EXPECT_NE(notes[1].second.find("; connected again after 0."), std::string::npos);
    } else {
      EXPECT_NE(r, VX_OK);
      // Without recovery the loss leaves no note either. It is known only from the result codes
      // and from vx_last_failure.
      EXPECT_TRUE(notes.empty());
    }
    vx_close(ind);
  }
  vx_note n;
  EXPECT_EQ(vx_set_recovery(nullptr, 1), VX_E_ARGUMENT);
  EXPECT_EQ(vx_take_note(nullptr, &n, nullptr, 0), VX_E_ARGUMENT);
}

}  // namespace
