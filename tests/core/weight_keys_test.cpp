// Weight string, status flags, key commands and the batching selection.
#include <gtest/gtest.h>

#include <chrono>

#include "connection/result_codes.h"
#include "scripted_port.h"
#include "test_util.h"

namespace {

// Checks what CVX keeps and sends for scripted replies, with no device involved: a test queues
// bytes in port, calls a command on vx, then compares the result code, strings, flags or recorded
// frames. The reply must be queued before the command, since an empty script reads as 0 bytes. An
// accepted weight reply sets both text and flags; an accepted key reply can change the flags but
// leaves the weight text alone. Because port is declared before vx, it outlives the object it is
// attached to.
class WeightKeys : public ::testing::Test {
 protected:
  WeightKeys() {
    vx.attach_port(&port);
    vx.Open(1, 9600);
  }
  // A 22-byte weight reply with the status byte at index 7.
  static std::string weight_reply(unsigned char status) {
    // The status replaces the question mark at index 7. The text must stay 22 bytes long, since
    // replies of 21 and 23 are refused.
    std::string r = "D01KW  ?  +0001234 kg\n";
    r[7] = static_cast<char>(status);
    return r;
  }
  ScriptedPort port;
  CVX vx;
};

TEST_F(WeightKeys, StatusByteGivesInvertedFlags) {
  struct Case {
    unsigned char status;
    const char* flags;  // IsZero..IsStable
  };
  // A flag is 1 when its bit is 0, from IsZero at bit 0 to IsStable at bit 6. 0x3B is 0011 1011
  // with bits 2 and 6 clear, hence 0010001. Bit 7 has no flag, so 0xFF and 0x7F give the same.
  const Case cases[] = {{0x40, "1111110"}, {0x7F, "0000000"}, {0x80, "1111111"},
                        {0x01, "0111111"}, {0x3B, "0010001"}, {0xFF, "0000000"}};
  for (const Case& c : cases) {
    port.reply(weight_reply(c.status));
    ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
    EXPECT_EQ(flags(vx), c.flags) << int(c.status);
  }
}

TEST_F(WeightKeys, WeightStringIsTheReplyUpToItsFirstZero) {
  struct Case {
    int zero_at;  // -1 for none
    std::string text;
  };
  const Case cases[] = {{-1, weight_reply(0x3B)},
                        {10, weight_reply(0x3B).substr(0, 10)},
                        {7, weight_reply(0x3B).substr(0, 7)}};
  for (const Case& c : cases) {
    std::string reply = weight_reply(0x3B);
    if (c.zero_at >= 0) reply[static_cast<std::size_t>(c.zero_at)] = '\0';
    port.reply(reply);
    ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
    EXPECT_EQ(weight_str(vx), c.text);
    // A zero at index 7 is also the status byte: no bit is set, so all seven flags read 1. One at
    // index 10 only cuts the text.
    EXPECT_EQ(flags(vx), c.zero_at == 7 ? "1111111" : "0010001");
  }
}

TEST_F(WeightKeys, RefusedReplyKeepsWeightAndFlags) {
  port.reply(weight_reply(0x40));
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  // One byte either side of 22. The filler 0x7F would turn the flags to 0000000 if the reply were
  // taken.
  for (int len : {21, 23}) {
    port.reply(std::string(static_cast<std::size_t>(len), '\x7F'));
    EXPECT_EQ(vx.UpdateWeightStr(), vx::kBadReply);
    EXPECT_EQ(weight_str(vx), weight_reply(0x40));
    EXPECT_EQ(flags(vx), "1111110");
    EXPECT_EQ(read_str(vx), "");
  }
}

TEST_F(WeightKeys, KeyReplyBecomesTheStatusSource) {
  port.reply(weight_reply(0x40));
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  // A failed key command leaves the flags on the weight reply.
  port.reply("x");
  EXPECT_EQ(vx.KeyTare(), vx::kBadReply);
  EXPECT_EQ(flags(vx), "1111110");
  port.fail_writes = true;
  EXPECT_EQ(vx.KeyTare(), vx::kWriteFailed);
  EXPECT_EQ(flags(vx), "1111110");
  port.fail_writes = false;
  // A reply of 2 to 6 bytes leaves byte 7 as it was.
  port.reply("OK");
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
  EXPECT_EQ(flags(vx), "1111110");
  // Exactly 7 bytes: the terminator lands on byte 7 and every flag turns 1.
  port.reply(crlf("D01KT"));
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
  EXPECT_EQ(flags(vx), "1111111");
  EXPECT_EQ(weight_str(vx), weight_reply(0x40));
  // A key reply of 8 bytes or more gives its own byte 7, whatever command it answered.
  port.reply(std::string("D01KT  \x01") + "\r\n");
  // Index 7 holds 0x01, so bit 0 is set and IsZero alone reads 0.
  EXPECT_EQ(vx.KeyTare(), vx::kOk);
  EXPECT_EQ(flags(vx), "0111111");
  EXPECT_EQ(weight_str(vx), weight_reply(0x40));
}

TEST_F(WeightKeys, WeightStrIsReadOnlyAndHandsOutCopies) {
  vx::AutoChar text[] = {'x'};
  vx::AutoStr s = vx::autostr_alloc(text, 1);
  EXPECT_EQ(vx.put_WeightStr(s), vx::kReadOnly);
  vx::autostr_free(s);
  vx::AutoStr a = nullptr;
  vx::AutoStr b = nullptr;
  vx.get_WeightStr(&a);
  vx.get_WeightStr(&b);
  EXPECT_NE(a, b);
  vx::autostr_free(a);
  // Reading b after a is freed shows that the two share no storage.
  EXPECT_EQ(take_text(b), "No data.");
  EXPECT_EQ(weight_str(vx), "No data.");
}

// An update of the same length rewrites the object's string in place: a copy handed out
// before it must keep its text, whether the next reply has the same length or not.
TEST_F(WeightKeys, CopyHandedOutKeepsItsTextAcrossUpdates) {
  port.reply(weight_reply(0x40));
  ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
  std::string shorter = weight_reply(0x3B);
  // The reply is still 22 bytes and accepted; only the text kept from it ends at 12.
  shorter[12] = '\0';
  for (const std::string& next : {weight_reply(0x3B), shorter, weight_reply(0x40)}) {
    vx::AutoStr before = nullptr;
    vx.get_WeightStr(&before);
    const std::string was = weight_str(vx);
    port.reply(next);
    ASSERT_EQ(vx.UpdateWeightStr(), vx::kOk);
    EXPECT_EQ(take_text(before), was);
    EXPECT_EQ(weight_str(vx), next.substr(0, next.find('\0')));
  }
}

TEST_F(WeightKeys, KeyCommandFrames) {
  struct Case {
    vx::Result (CVX::*op)();
    const char* frame;
  };
  const Case cases[] = {{&CVX::PrintBatching, "D01KB"},
                        {&CVX::PrintResult, "D01KC"},
                        {&CVX::BatchingEnd, "D01KP"},
                        {&CVX::KeyNull, "D01KZ"},
                        {&CVX::KeyTare, "D01KT"}};
  for (const Case& c : cases) {
    port.written.clear();
    port.reply("ok");
    EXPECT_EQ((vx.*c.op)(), vx::kOk) << c.frame;
    EXPECT_EQ(port.written, std::vector<std::string>{crlf(c.frame)});
  }
}

TEST_F(WeightKeys, BatchingSetCurrentCodeField) {
  struct Case {
    vx::Long code;
    const char* field;
  };
  // The field is padded with zeros to five characters, sign included, and longer numbers keep
  // their first five: -1 gives -0001, 123456 gives 12345.
  const Case cases[] = {{7, "00007"},     {0, "00000"},          {-1, "-0001"},
                        {99999, "99999"}, {123456, "12345"},     {-12345, "-1234"},
                        {-9999, "-9999"}, {2147483647, "21474"}, {-2147483647 - 1, "-2147"}};
  vx.put_ID(9);
  vx.put_bt_code(77);
  for (const Case& c : cases) {
    port.written.clear();
    port.reply(std::string(12, 'e'));
    EXPECT_EQ(vx.BatchingSetCurrent(c.code), vx::kOk) << c.code;
    EXPECT_EQ(port.written, std::vector<std::string>{crlf(std::string("D09HE") + c.field)});
  }
  // Selecting a code must leave the record's own bt_code as it was put.
  vx::Long code = 0;
  vx.get_bt_code(&code);
  EXPECT_EQ(code, 77);
}

TEST_F(WeightKeys, BatchingStartWaitsThreeSecondsBeforeReading) {
  port.reply("ok");
  // The reply is already queued, so the time measured is the command's own wait. Only a lower
  // bound is checked, as the scheduler may add to it.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(vx.BatchingStart(), vx::kOk);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  EXPECT_GE(ms, 3000);
  EXPECT_EQ(port.written, std::vector<std::string>{crlf("D01KS")});
}

}  // namespace
