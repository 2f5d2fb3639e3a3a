// The frame, the exchange, the acceptance rules and the logs, against a scripted port.
#include <gtest/gtest.h>

#include <functional>

#include "connection/result_codes.h"
#include "scripted_port.h"
#include "test_util.h"

namespace {

// Each test gets a fresh object, opened at 9600 on the scripted port, with the default address 1.
class Exchange : public ::testing::Test {
 protected:
  Exchange() {
    // The port has to be attached before Open, or Open would not reach the script. The check is an
    // EXPECT because a fatal assertion cannot be used in a constructor.
    vx.attach_port(&port);
    EXPECT_EQ(vx.Open(1, 9600), vx::kOk);
  }
  // Declared before vx, so it is destroyed after it: vx holds a pointer to this port.
  ScriptedPort port;
  CVX vx;
};

// One command with the frame it sends, the bytes it asks for and the reply length it accepts. The
// tests below walk the same table, so a new command needs just a row.
struct Op {
  const char* name;
  std::function<vx::Result(CVX&)> run;
  const char* code;
  int frame_len;
  int read_size;
  bool exact;  // exact length, else 2 or more
  int accept_len;
};

// A bare command is 7 bytes: D, two address digits, the two-letter code and the line end. Data
// comes before the line end: 5 bytes for HE make 12, and eight 5-byte fields with seven commas
// make 54 for HA. Where the length is exact, the read asks for more than is accepted, so that a
// reply that is too long shows.
const Op kOps[] = {
    {"UpdateWeightStr", [](CVX& c) { return c.UpdateWeightStr(); }, "KW", 7, 30, true, 22},
    {"PrintBatching", [](CVX& c) { return c.PrintBatching(); }, "KB", 7, 100, false, 2},
    {"PrintResult", [](CVX& c) { return c.PrintResult(); }, "KC", 7, 100, false, 2},
    {"BatchingEnd", [](CVX& c) { return c.BatchingEnd(); }, "KP", 7, 100, false, 2},
    {"KeyNull", [](CVX& c) { return c.KeyNull(); }, "KZ", 7, 100, false, 2},
    {"KeyTare", [](CVX& c) { return c.KeyTare(); }, "KT", 7, 100, false, 2},
    {"BatchingSetCurrent", [](CVX& c) { return c.BatchingSetCurrent(7); }, "HE", 12, 20, true, 12},
    {"DownloadBatching", [](CVX& c) { return c.DownloadBatchingSettings(); }, "HA", 54, 60, true,
     54},
    {"DownloadSystem", [](CVX& c) { return c.DownloadSystemSettings(); }, "SF", 37, 40, true, 37},
};

TEST(Defaults, NewObject) {
  CVX vx;
  vx::Long id = 0;
  EXPECT_EQ(vx.get_ID(&id), vx::kOk);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(weight_str(vx), "No data.");
  EXPECT_EQ(write_str(vx), "");
  EXPECT_EQ(read_str(vx), "");
  EXPECT_EQ(flags(vx), "1111111");  // zero-filled read log
}

// The frame is built and logged before the write is tried, so the write log shows it even with no
// port. Close without a port succeeds and changes nothing about that.
TEST(Defaults, WithoutPortEveryCommandFailsToWrite) {
  CVX vx;
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kWriteFailed);
  EXPECT_EQ(write_str(vx), crlf("D01KW"));
  EXPECT_EQ(read_str(vx), "");
  EXPECT_EQ(vx.Close(), vx::kOk);
  EXPECT_EQ(vx.KeyTare(), vx::kWriteFailed);
}

TEST(Address, Range) {
  struct Case {
    vx::Long value;
    vx::Result result;
    vx::Long after;
  };
  // The rows depend on their order: a refused value keeps the address stored by the row before, so
  // 0, -5 and 1000 all leave the 1.
  const Case cases[] = {{999, vx::kOk, 999},        {1, vx::kOk, 1},
                        {0, vx::kBadAddress, 1},    {-5, vx::kBadAddress, 1},
                        {1000, vx::kBadAddress, 1}, {42, vx::kOk, 42}};
  CVX vx;
  for (const Case& c : cases) {
    EXPECT_EQ(vx.put_ID(c.value), c.result) << c.value;
    vx::Long id = 0;
    vx.get_ID(&id);
    EXPECT_EQ(id, c.after) << c.value;
  }
}

TEST_F(Exchange, AddressField) {
  struct Case {
    vx::Long id;
    const char* field;
  };
  // The field has room for two characters: a single digit gets a leading zero, and of three digits
  // the first two are sent. So 123 and 129 both go out as 12, while get_ID still returns the full
  // number.
  const Case cases[] = {{1, "01"}, {9, "09"}, {42, "42"}, {123, "12"}, {129, "12"}, {999, "99"}};
  for (const Case& c : cases) {
    ASSERT_EQ(vx.put_ID(c.id), vx::kOk);
    port.written.clear();
    vx.KeyTare();
    ASSERT_EQ(port.written.size(), 1u);
    EXPECT_EQ(port.written[0], crlf(std::string("D") + c.field + "KT")) << c.id;
  }
}

TEST_F(Exchange, FramesOfEveryCommand) {
  ASSERT_EQ(vx.put_ID(9), vx::kOk);
  for (const Op& op : kOps) {
    port.written.clear();
    port.read_sizes.clear();
    // The result is not checked: no reply is queued, and this test looks at the frame and the size
    // of the read alone.
    op.run(vx);
    ASSERT_EQ(port.written.size(), 1u) << op.name;
    const std::string& f = port.written[0];
    EXPECT_EQ(static_cast<int>(f.size()), op.frame_len) << op.name;
    EXPECT_EQ(f.substr(0, 5), std::string("D09") + op.code) << op.name;
    EXPECT_EQ(f.substr(f.size() - 2), "\r\n") << op.name;
    EXPECT_EQ(write_str(vx), f) << op.name;
    // Comparing the whole list also proves that a command makes one read, not several.
    EXPECT_EQ(port.read_sizes, std::vector<std::int32_t>{op.read_size}) << op.name;
  }
}

TEST_F(Exchange, AcceptanceAtBelowAndAbove) {
  for (const Op& op : kOps) {
    // For the weight these are 0, 1, 21, 22 and 23 bytes, of which just 22 passes; for a key
    // command they are 0, 1, 1, 2 and 3, of which 2 and 3 pass.
    const int lens[] = {0, 1, op.accept_len - 1, op.accept_len, op.accept_len + 1};
    for (int len : lens) {
      if (len < 0) continue;
      // Bytes left from the last round would be read as the start of this reply and falsify its
      // length.
      port.bursts.clear();
      const std::string reply(static_cast<std::size_t>(len), 'r');
      if (len > 0) port.reply(reply);
      const bool ok = op.exact ? len == op.accept_len : len >= op.accept_len;
      const vx::Result r = op.run(vx);
      EXPECT_EQ(r, ok ? vx::kOk : vx::kBadReply) << op.name << " len " << len;
      // A refused reply leaves the read log empty, showing neither the rejected bytes nor those of
      // an earlier exchange.
      EXPECT_EQ(read_str(vx), ok ? reply.substr(0, static_cast<std::size_t>(op.read_size)) : "")
          << op.name << " len " << len;
    }
  }
}

TEST_F(Exchange, LogsAfterWriteFailure) {
  // A good exchange first, so that the read log holds 22 bytes which the failed write must then
  // clear.
  port.reply(std::string(22, 'w'));
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  port.fail_writes = true;
  EXPECT_EQ(vx.KeyNull(), vx::kWriteFailed);
  EXPECT_EQ(write_str(vx), crlf("D01KZ"));
  EXPECT_EQ(read_str(vx), "");
  EXPECT_EQ(port.reads, 1);  // no read after a failed write
}

TEST_F(Exchange, ReadFailureIsRefused) {
  port.fail_reads = true;
  EXPECT_EQ(vx.KeyNull(), vx::kBadReply);
  EXPECT_EQ(read_str(vx), "");
}

// The query asks for 100 of the 150 bytes. Nothing drops the other 50 between commands, so the
// next query takes them as its own reply.
TEST_F(Exchange, OverlongQueryReplyLeavesTheRestForTheNextCommand) {
  port.reply(std::string(100, 'a') + std::string(50, 'b'));
  EXPECT_EQ(vx.KeyNull(), vx::kOk);
  EXPECT_EQ(read_str(vx), std::string(100, 'a'));
  EXPECT_EQ(vx.KeyNull(), vx::kOk);
  EXPECT_EQ(read_str(vx), std::string(50, 'b'));
}

// A backend that reports more than it was asked for must not move the reply's terminator, nor
// the copy into the read log, past the bytes that were read.
TEST_F(Exchange, ReadCountAboveTheAskedIsClamped) {
  // On a read of 100 bytes the counts reported are 101, 700 and 1048676: just past the end, well
  // past it and far beyond it. Each has to be cut to the 100 asked for.
  for (std::int32_t extra : {1, 600, 1 << 20}) {
    port.over_report = extra;
    port.reply(std::string(100, 'a'));
    EXPECT_EQ(vx.KeyNull(), vx::kOk) << extra;
    EXPECT_EQ(read_str(vx), std::string(100, 'a')) << extra;
    EXPECT_EQ(write_str(vx), crlf("D01KZ")) << extra;

    port.reply(std::string(22, 'w'));  // read in full is 30 bytes, not the 22 the weight wants
    EXPECT_EQ(vx.UpdateWeightStr(), vx::kBadReply) << extra;
    EXPECT_EQ(read_str(vx), "") << extra;
    EXPECT_EQ(write_str(vx), crlf("D01KW")) << extra;
    // The weight never leaves its first text, in any round, because a refused reply is not taken
    // as a reading.
    EXPECT_EQ(weight_str(vx), "No data.") << extra;
  }
}

TEST_F(Exchange, TwoByteQueryReplyOfAnyContent) {
  // A query checks the length alone, so a control character and a high byte pass, and each byte
  // becomes one UTF-16 unit.
  port.reply("\x01\xFF");
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
  vx::AutoStr s = nullptr;
  vx.get_ReadStr(&s);
  EXPECT_EQ(take_units(s), std::u16string(u"\x01\u00FF"));
}

TEST_F(Exchange, ReadStrUsesTheEightBitCodePage) {
  // Byte 0x80 tells the code pages apart: Windows-1252 makes it the euro sign, U+20AC, where
  // Latin-1 would give U+0080. 0xE9 is the same letter in both.
  port.reply("\x80\xE9");
  ASSERT_EQ(vx.KeyTare(), vx::kOk);
  vx::AutoStr s = nullptr;
  vx.get_ReadStr(&s);
  EXPECT_EQ(take_units(s), std::u16string(u"\u20AC\u00E9"));
}

// Uploads measure the reply as text, up to its first zero byte, and log that text even when its
// length is refused, unlike the commands in kOps. A single byte is refused with nothing logged.
TEST_F(Exchange, UploadTextLengthTest) {
  struct Case {
    std::function<vx::Result(CVX&)> run;
    std::string reply;
    vx::Result result;
    std::string logged;
  };
  const std::string ht54 = crlf("D01HT00003,00010,00000,00450,00500,00020,00005,-0005");
  std::string st_zero = crlf("D01ST123456789012345678901234567890");
  // All 37 bytes arrive, but the zero at index 9 ends the text there: 9 characters are counted and
  // logged, and the reply is refused.
  st_zero[9] = '\0';
  const Case cases[] = {
      {[](CVX& c) { return c.UploadBatchingSettings(); }, ht54, vx::kOk, ht54},
      {[](CVX& c) { return c.UploadBatchingSettings(); }, ht54.substr(1), vx::kBadReply,
       ht54.substr(1)},
      {[](CVX& c) { return c.UploadBatchingSettings(); }, ht54 + "x", vx::kBadReply, ht54 + "x"},
      {[](CVX& c) { return c.UploadSystemSettings(); }, st_zero, vx::kBadReply,
       st_zero.substr(0, 9)},
      {[](CVX& c) { return c.UploadSystemSettings(); }, "x", vx::kBadReply, ""},
  };
  for (const Case& c : cases) {
    port.bursts.clear();
    port.reply(c.reply);
    EXPECT_EQ(c.run(vx), c.result) << c.reply;
    EXPECT_EQ(read_str(vx), c.logged) << c.reply;
  }
}

TEST_F(Exchange, OpenMapsThePortNumberToItsDevice) {
  struct Case {
    vx::Long number;
    const char* mapped;  // VX_COM<n>, or null for none
    const char* device;  // what reaches the port, or null when Open fails first
  };
  // Without a mapping, port n is /dev/ttyS(n-1), so 12 gives ttyS11, and numbers below 1 fail
  // before the port is asked. A mapping comes first, even for 0, which has no device of its own.
  const Case cases[] = {
      {1, nullptr, "/dev/ttyS0"},
      {12, nullptr, "/dev/ttyS11"},
      {0, nullptr, nullptr},
      {-3, nullptr, nullptr},
      {7, "/tmp/vx-link", "/tmp/vx-link"},
      {0, "/dev/pts/9", "/dev/pts/9"},
  };
  for (const Case& c : cases) {
    const std::string var = "VX_COM" + std::to_string(c.number);
    if (c.mapped != nullptr) setenv(var.c_str(), c.mapped, 1);
    // The fixture's own Open has already put a name in this list.
    port.opened_names.clear();
    const vx::Result r = vx.Open(c.number, 9600);
    // Unset before the checks, so a mapping cannot leak into a later row or test.
    unsetenv(var.c_str());
    EXPECT_EQ(r, c.device != nullptr ? vx::kOk : vx::kPortFailed) << c.number;
    EXPECT_EQ(port.opened_names,
              c.device != nullptr ? std::vector<std::string>{c.device} : std::vector<std::string>{})
        << c.number;
  }
  // Here the number maps well and the port itself refuses; the caller gets the same code as for a
  // number with no device.
  port.open_result = -1;
  EXPECT_EQ(vx.Open(5, 9600), vx::kPortFailed);
}

TEST_F(Exchange, OpenDeviceTakesThePathAsItIs) {
  port.opened_names.clear();
  EXPECT_EQ(vx.OpenDevice("/dev/ttyUSB0", 19200), vx::kOk);
  EXPECT_EQ(port.opened_names, std::vector<std::string>{"/dev/ttyUSB0"});
}

}  // namespace
