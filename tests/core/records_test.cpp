// The batching and system settings records: properties, frames and upload parses.
#include <gtest/gtest.h>

#include <climits>

#include "connection/result_codes.h"
#include "scripted_port.h"
#include "test_util.h"

namespace {

class Records : public ::testing::Test {
 protected:
  Records() {
    // Attached before Open, so that the exchanges run over the scripted port.
    vx.attach_port(&port);
    vx.Open(1, 9600);
  }
  // The eight values in wire order: code, zeroband, optional, preliminary, final, fall, over,
  // under.
  void set_batching(const std::int64_t (&w)[8]) {
    vx.put_bt_code(static_cast<vx::Long>(w[0]));
    vx.put_bt_zeroband(static_cast<vx::Long>(w[1]));
    vx.put_bt_optional(static_cast<vx::Long>(w[2]));
    vx.put_bt_preliminary(static_cast<vx::Long>(w[3]));
    vx.put_bt_final(static_cast<vx::Long>(w[4]));
    vx.put_bt_fall(static_cast<vx::Long>(w[5]));
    vx.put_bt_over(static_cast<vx::Long>(w[6]));
    // under is the one 64-bit property, so it is passed uncut, while the other seven are narrowed
    // to Long.
    vx.put_bt_under(w[7]);
  }
  std::vector<std::int64_t> batching() {
    vx::Long v[7];
    vx::LongLong under = 0;
    vx.get_bt_code(&v[0]);
    vx.get_bt_zeroband(&v[1]);
    vx.get_bt_optional(&v[2]);
    vx.get_bt_preliminary(&v[3]);
    vx.get_bt_final(&v[4]);
    vx.get_bt_fall(&v[5]);
    vx.get_bt_over(&v[6]);
    vx.get_bt_under(&under);
    return {v[0], v[1], v[2], v[3], v[4], v[5], v[6], under};
  }
  // Sends the batching record and gives back the frame. The log is cleared first, so written[0]
  // belongs to this call. The reply's content does not matter, only its length: 54 characters are
  // taken as the acknowledgement.
  std::string download_batching() {
    port.written.clear();
    port.reply(std::string(54, 'a'));
    EXPECT_EQ(vx.DownloadBatchingSettings(), vx::kOk);
    return port.written.empty() ? "" : port.written[0];
  }
  std::string download_system() {
    port.written.clear();
    port.reply(std::string(37, 'a'));
    EXPECT_EQ(vx.DownloadSystemSettings(), vx::kOk);
    return port.written.empty() ? "" : port.written[0];
  }
  void set_settings(vx::Long value) {
    for (std::int32_t n : vx::protocol::kSettingNumbers) vx.put_SystemSettings(n, value);
  }
  // The values come in the order of kSettingNumbers and not by number, so index 3 is setting 4 and
  // index 10 is setting 18.
  std::vector<vx::Long> settings() {
    std::vector<vx::Long> out;
    for (std::int32_t n : vx::protocol::kSettingNumbers) {
      vx::Long v = 0;
      vx.get_SystemSettings(n, &v);
      out.push_back(v);
    }
    return out;
  }
  // Declared before vx and so destroyed after it: vx was given this port's address and must not
  // outlive it.
  ScriptedPort port;
  CVX vx;
};

// A frame is the 5-character header, eight fields of five places, seven commas and CR LF: 5 + 40 +
// 7 + 2 = 54. A minus takes one of the five places, so -5 is sent as -0005. With 123456 in the
// first field everything after it moves one place right, and the last field loses its final zero.
TEST_F(Records, BatchingFrames) {
  struct Case {
    std::int64_t wire[8];
    const char* frame;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "D01HA00000,00000,00000,00000,00000,00000,00000,00000"},
      {{3, 10, 0, 450, 500, 20, 5, -5}, "D01HA00003,00010,00000,00450,00500,00020,00005,-0005"},
      {{-1, 99999, -9999, 0, 0, 0, 0, -1}, "D01HA-0001,99999,-9999,00000,00000,00000,00000,-0001"},
      // Too wide: the rest moves right and the frame keeps 54 bytes.
      {{123456, 0, 0, 0, 0, 0, 0, 0}, "D01HA123456,00000,00000,00000,00000,00000,00000,0000"},
      {{0, 0, 0, 0, 0, 0, 0, -12345}, "D01HA00000,00000,00000,00000,00000,00000,00000,-1234"},
  };
  for (const Case& c : cases) {
    set_batching(c.wire);
    EXPECT_EQ(download_batching(), crlf(c.frame));
  }
}

// INT_MIN takes 11 characters, so four of them with three commas fill the 47 places after the
// header exactly, and the other four values drop out. In the system frame two fit whole and the
// third is cut after 8 of its characters, 30 in all. The line end stays in place each time.
TEST_F(Records, ExtremeValuesStayInsideTheFrame) {
  const std::int64_t mins[8] = {INT_MIN, INT_MIN, INT_MIN, INT_MIN,
                                INT_MIN, INT_MIN, INT_MIN, INT_MIN};
  set_batching(mins);
  std::string f = download_batching();
  EXPECT_EQ(f, crlf("D01HA-2147483648,-2147483648,-2147483648,-2147483648"));
  set_settings(INT_MIN);
  f = download_system();
  EXPECT_EQ(f, crlf("D01SF-2147483648-2147483648-2147483"));
  const std::int64_t maxs[8] = {INT_MAX, INT_MAX, INT_MAX, INT_MAX,
                                INT_MAX, INT_MAX, INT_MAX, INT_MAX};
  set_batching(maxs);
  EXPECT_EQ(download_batching().size(), 54u);
  set_settings(INT_MAX);
  EXPECT_EQ(download_system().size(), 37u);
}

// A reply one character short or one too long is refused, and neither outcome alters the values
// that were to be sent.
TEST_F(Records, DownloadLeavesTheRecordAlone) {
  const std::int64_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  set_batching(w);
  port.reply(std::string(53, 'a'));
  EXPECT_EQ(vx.DownloadBatchingSettings(), vx::kBadReply);
  port.reply(std::string(55, 'a'));
  EXPECT_EQ(vx.DownloadBatchingSettings(), vx::kBadReply);
  EXPECT_EQ(batching(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  set_settings(3);
  for (int len : {36, 38}) {
    port.reply(std::string(static_cast<std::size_t>(len), 'a'));
    EXPECT_EQ(vx.DownloadSystemSettings(), vx::kBadReply);
  }
  EXPECT_EQ(settings(), std::vector<vx::Long>(24, 3));
}

// The value read back is the low 32 bits, taken as signed. 2^32 + 5 leaves 5, 2^31 turns into
// -2^31, INT64_MIN has an empty low half and gives 0, and INT64_MAX has all ones there and gives
// -1.
TEST_F(Records, BtUnderKeepsTheLowHalf) {
  struct Case {
    std::int64_t written;
    std::int64_t read;
  };
  const Case cases[] = {{(std::int64_t{1} << 32) + 5, 5},
                        {-1, -1},
                        {std::int64_t{1} << 31, -(std::int64_t{1} << 31)},
                        {INT64_MIN, 0},
                        {INT64_MAX, -1}};
  for (const Case& c : cases) {
    vx.put_bt_under(c.written);
    vx::LongLong v = 0;
    vx.get_bt_under(&v);
    EXPECT_EQ(v, c.read) << c.written;
  }
}

TEST_F(Records, PropertyWritesTouchNothingElse) {
  // One exchange fills both logs, so that a property write that cleared or changed them would be
  // noticed.
  port.reply(std::string(22, 'w'));
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  const std::string wlog = write_str(vx);
  const std::string rlog = read_str(vx);
  const std::int64_t w[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  set_batching(w);
  set_settings(4);
  EXPECT_EQ(write_str(vx), wlog);
  EXPECT_EQ(read_str(vx), rlog);
  // The one write is the weight command; setting properties sends nothing.
  EXPECT_EQ(port.written.size(), 1u);
}

// Fields are stored one by one until the first that cannot be read; that one and all after it keep
// their old values, and the result is still kOk. In 123456,0010 the first field takes its five
// places, 12345, and the parse ends because a 6 stands where the comma belongs. The header is not
// compared: X99ZZ is taken like D01HT.
TEST_F(Records, UploadBatchingParse) {
  struct Case {
    const char* reply;  // CR LF appended; all of them 54 characters
    std::vector<std::int64_t> after;
  };
  const Case cases[] = {
      {"D01HT00003,00010,00000,00450,00500,00020,00005,-0005", {3, 10, 0, 450, 500, 20, 5, -5}},
      {"X99ZZ00003,00010,00000,00450,00500,00020,00005,-0005", {3, 10, 0, 450, 500, 20, 5, -5}},
      {"D01HT00003,00010,abcde,00450,00500,00020,00005,-0005", {3, 10, 7, 7, 7, 7, 7, 7}},
      {"D01HT123456,0010,00000,00450,00500,00020,00005,-0005", {12345, 7, 7, 7, 7, 7, 7, 7}},
      {"D01HT   12,00010,00000,00450,00500,00020,00005,-0005", {12, 10, 0, 450, 500, 20, 5, -5}},
      {"D01HT+0003;00010,00000,00450,00500,00020,00005,-0005", {3, 7, 7, 7, 7, 7, 7, 7}},
      {"D01HT-----,00010,00000,00450,00500,00020,00005,-0005", {7, 7, 7, 7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    // The sevens mark what the parse left alone, as none of the replies holds a field that reads
    // as 7.
    const std::int64_t sevens[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    set_batching(sevens);
    const std::string reply = crlf(c.reply);
    // Guards the table: a row of another length would be refused before any parse and so test
    // nothing.
    ASSERT_EQ(reply.size(), 54u) << c.reply;
    port.reply(reply);
    EXPECT_EQ(vx.UploadBatchingSettings(), vx::kOk) << c.reply;
    EXPECT_EQ(batching(), c.after) << c.reply;
  }
}

TEST_F(Records, FailedUploadsChangeNothing) {
  const std::int64_t sevens[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  set_batching(sevens);
  set_settings(7);
  const std::string ht = crlf("D01HT00003,00010,00000,00450,00500,00020,00005,-0005");
  const std::string st = crlf("D01ST123456789012345678901234567890");
  const std::string bad[] = {ht.substr(1), ht + "x", "x", ""};
  for (const std::string& r : bad) {
    // Drops what the round before may have left unread, so it cannot answer for this one.
    port.bursts.clear();
    // The empty string stands for no reply at all, so nothing is queued.
    if (!r.empty()) port.reply(r);
    EXPECT_EQ(vx.UploadBatchingSettings(), vx::kBadReply);
  }
  const std::string bad_st[] = {st.substr(1), st + "x", "x", ""};
  for (const std::string& r : bad_st) {
    port.bursts.clear();
    if (!r.empty()) port.reply(r);
    EXPECT_EQ(vx.UploadSystemSettings(), vx::kBadReply);
  }
  port.fail_writes = true;
  EXPECT_EQ(vx.UploadBatchingSettings(), vx::kWriteFailed);
  EXPECT_EQ(vx.UploadSystemSettings(), vx::kWriteFailed);
  EXPECT_EQ(batching(), std::vector<std::int64_t>(8, 7));
  EXPECT_EQ(settings(), std::vector<vx::Long>(24, 7));
}

// The numbers run 1 to 10, 18 to 24, 40 to 43 and 50 to 52, 24 in all. The rows take the edges of
// these ranges and their neighbours outside.
TEST_F(Records, SettingNumbers) {
  const vx::Long valid[] = {1, 10, 18, 24, 40, 43, 50, 52};
  const vx::Long invalid[] = {0, 11, 17, 25, 39, 44, 49, 53, -1, INT_MIN, INT_MAX};
  for (vx::Long n : valid) {
    EXPECT_EQ(vx.put_SystemSettings(n, n * 2), vx::kOk) << n;
    vx::Long v = 0;
    EXPECT_EQ(vx.get_SystemSettings(n, &v), vx::kOk) << n;
    EXPECT_EQ(v, n * 2);
  }
  const std::vector<vx::Long> before = settings();
  for (vx::Long n : invalid) {
    EXPECT_EQ(vx.put_SystemSettings(n, 5), vx::kNoSuchSetting) << n;
    // A value the getter must leave alone when it refuses the number.
    vx::Long v = 12345;
    EXPECT_EQ(vx.get_SystemSettings(n, &v), vx::kNoSuchSetting) << n;
    EXPECT_EQ(v, 12345) << n;
  }
  EXPECT_EQ(settings(), before);
}

// The 30 places after the header hold the settings without separators, so a value's width matters.
// Setting 4 has two places and takes -5 whole. Setting 1 has one, so 12 pushes the rest right and
// the last zero falls off; 10 in setting 52 keeps only its 1.
TEST_F(Records, SystemFrames) {
  struct Case {
    std::vector<std::pair<vx::Long, vx::Long>> set;  // number, value; the others 0
    const char* frame;
  };
  const Case cases[] = {
      {{}, "D01SF000000000000000000000000000000"},
      {{{4, 5}, {18, 99}, {40, 1}, {52, 7}}, "D01SF000050000000990000000001000007"},
      {{{4, -5}}, "D01SF000-50000000000000000000000000"},
      {{{1, 12}}, "D01SF120000000000000000000000000000"},
      {{{1, -1}}, "D01SF-10000000000000000000000000000"},
      {{{52, 10}}, "D01SF000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    set_settings(0);
    for (auto [n, v] : c.set) vx.put_SystemSettings(n, v);
    EXPECT_EQ(download_system(), crlf(c.frame));
  }
}

// The parse goes by place, not by separator: 12345 at the start reads as 1, 2, 3 and 45, since
// setting 4 has two places. As with batching, it stops at the first setting it cannot read and
// still gives kOk.
TEST_F(Records, UploadSystemParse) {
  struct Case {
    const char* payload;  // after D01ST, 30 characters
    std::vector<vx::Long> after;
  };
  const std::vector<vx::Long> sevens(24, 7);
  std::vector<vx::Long> letter_at_7 = sevens;
  // The x is at position 7 of the reply, in setting 3, so only settings 1 and 2 are stored before
  // the parse ends.
  letter_at_7[0] = 1;
  letter_at_7[1] = 2;
  std::vector<vx::Long> minus_at_8(24, 0);
  // Index 3 is setting 4, whose two places hold the minus and the 5. A lone minus in the single
  // place of setting 1 is no number, which is why that row keeps all its sevens.
  minus_at_8[3] = -5;
  const Case cases[] = {
      {"123456789012345678901234567890",
       {1, 2, 3, 45, 67, 8, 9, 0, 1, 2, 34, 56, 7, 89, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}},
      {"-23456789012345678901234567890", sevens},
      {"12x456789012345678901234567890", letter_at_7},
      {"000-5000000000000000000000000", minus_at_8},
  };
  for (const Case& c : cases) {
    set_settings(7);
    std::string payload = c.payload;
    // Brings each payload to exactly 30 characters, so the reply has the 37 that an upload must
    // have.
    payload.resize(30, '0');
    port.reply(crlf("D01ST" + payload));
    EXPECT_EQ(vx.UploadSystemSettings(), vx::kOk) << c.payload;
    EXPECT_EQ(settings(), c.after) << c.payload;
  }
  // Other bytes at positions 0 to 4 and at the line end change nothing.
  set_settings(7);
  port.reply("zzzzz123456789012345678901234567890ab");
  EXPECT_EQ(vx.UploadSystemSettings(), vx::kOk);
  EXPECT_EQ(settings()[3], 45);
}

// Values set in a must not show in b, which still has its starting ones: ID 1 and zeros. No port
// is needed, since properties are only kept in the object.
TEST(RecordsIsolation, ObjectsShareNothing) {
  CVX a;
  CVX b;
  a.put_ID(5);
  a.put_bt_fall(9);
  a.put_SystemSettings(4, 3);
  vx::Long v = -1;
  b.get_ID(&v);
  EXPECT_EQ(v, 1);
  b.get_bt_fall(&v);
  EXPECT_EQ(v, 0);
  b.get_SystemSettings(4, &v);
  EXPECT_EQ(v, 0);
}

}  // namespace
