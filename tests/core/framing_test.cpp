// The framed rule against the bytes of each kind of reply: where a read may end before its gap,
// and where it must leave the gap to judge.
#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vx::protocol::Cmd;
using vx::protocol::FrameVerdict;

// kNotYet asks for more bytes, kWhole lets the read end at once, and kNotFrame leaves the end of
// the reply to the gap.
constexpr FrameVerdict kNotYet = FrameVerdict::kNotYet;
constexpr FrameVerdict kWhole = FrameVerdict::kWhole;
constexpr FrameVerdict kNotFrame = FrameVerdict::kNotFrame;

const std::string kWeight = "D01KW  \x15 +0000042 kg\r\n";                                 // 22
// Five characters of echo, eight numbers of five digits, seven commas and CR LF: 5 + 40 + 7 + 2 =
// 54. The system reply below is 5 + 30 + 2 = 37.
const std::string kBatching = "D01HT00001,00002,00003,00004,00005,00006,00007,00008\r\n";  // 54
const std::string kSystem = "D01ST123456789012345678901234567890\r\n";                     // 37

struct Case {
  const char* name;
  Cmd cmd;
  std::string bytes;
  FrameVerdict want;
};

// Replies of a fixed length are judged by length and ending together: a CR LF at byte 7 of a
// weight is not yet the end, and 22 bytes without CR LF at the end are no frame. One byte of noise
// before 21 good ones makes such a 22. Key replies have no fixed length and end at CR LF, so two
// bytes can be whole, but a byte after the CR LF spoils the frame.
const Case kCases[] = {
    {"weight_whole", Cmd::KW, kWeight, kWhole},
    {"weight_empty", Cmd::KW, "", kNotYet},
    {"weight_cr_without_lf", Cmd::KW, kWeight.substr(0, 21), kNotYet},
    {"weight_lf_alone_early", Cmd::KW, "D01\n", kNotYet},
    {"weight_crlf_early", Cmd::KW, "D01KW\r\n", kNotYet},
    {"weight_23_bytes", Cmd::KW, kWeight + "X", kNotFrame},
    {"weight_22_without_crlf", Cmd::KW, kWeight.substr(0, 20) + "\n\r", kNotFrame},
    {"weight_noise_first", Cmd::KW, "\xff" + kWeight.substr(0, 21), kNotFrame},
    {"key_whole", Cmd::KB, "D01KB\r\n", kWhole},
    {"key_two_bytes", Cmd::KZ, "\r\n", kWhole},
    {"key_one_byte", Cmd::KT, "\n", kNotYet},
    {"key_lf_alone", Cmd::KB, "D0\n", kNotYet},
    {"key_cr_only", Cmd::KC, "D01KC\r", kNotYet},
    {"key_byte_after_crlf", Cmd::KS, "D01KS\r\nX", kNotFrame},
    {"key_no_crlf_up_to_read_size", Cmd::KP, std::string(100, 'A'), kNotFrame},
    {"select_whole", Cmd::HE, "D01HE00007\r\n", kWhole},
    {"select_short", Cmd::HE, "D01HE0007\r\n", kNotYet},
    {"batching_down_whole", Cmd::HA, kBatching.substr(0, 3) + "HA" + kBatching.substr(5), kWhole},
    {"system_down_whole", Cmd::SF, kSystem.substr(0, 3) + "SF" + kSystem.substr(5), kWhole},
    {"batching_up_whole", Cmd::HT, kBatching, kWhole},
    {"batching_up_crlf_early", Cmd::HT, "D01HT00001,\r\n", kNotYet},
    {"batching_up_crlf_early_then_rest", Cmd::HT, "D0\r\n" + kBatching.substr(4), kWhole},
    {"batching_up_one_over", Cmd::HT, kBatching + "X", kNotFrame},
    {"system_up_whole", Cmd::ST, kSystem, kWhole},
    {"system_up_short", Cmd::ST, kSystem.substr(0, 20) + "\r\n", kNotYet},
};

class Framing : public ::testing::TestWithParam<Case> {};

TEST_P(Framing, Verdict) {
  const Case& c = GetParam();
  // Plain char may be signed; read as unsigned bytes, the 0xff of the noise row stays 255.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
  EXPECT_EQ(vx::protocol::frame_verdict(vx::protocol::command(c.cmd), bytes,
                                        static_cast<std::int32_t>(c.bytes.size())),
            c.want);
}

INSTANTIATE_TEST_SUITE_P(Replies, Framing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The name becomes part of the test's name, so it must be unique in the
                           // table and use only letters, digits and underscores.
                           return info.param.name;
                         });

// Every prefix of a whole reply is not yet whole, so a read fed byte by byte ends exactly at
// its last byte, for every row of the table.
TEST(Framing, EveryPrefixOfAWholeReplyIsNotYet) {
  for (const auto& cmd : vx::protocol::kCommands) {
    // A command without a fixed length gets 7, the size of a key reply such as D01KB and CR LF.
    const std::int32_t len =
        vx::protocol::framed_length(cmd) > 0 ? vx::protocol::framed_length(cmd) : 7;
    // The filler shows that the verdict rests on length and ending, not on the echoed address and
    // code.
    std::string reply(static_cast<std::size_t>(len - 2), 'A');
    reply += "\r\n";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(reply.data());
    // The prefixes run from no bytes at all to the reply that lacks only its LF.
    for (std::int32_t n = 0; n < len; ++n)
      EXPECT_EQ(vx::protocol::frame_verdict(cmd, bytes, n), kNotYet)
          << cmd.code[0] << cmd.code[1] << " at " << n;
    EXPECT_EQ(vx::protocol::frame_verdict(cmd, bytes, len), kWhole) << cmd.code[0] << cmd.code[1];
  }
}

}  // namespace
