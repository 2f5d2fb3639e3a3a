// The framing rows on the network backend, over tcp:// and rfc2217://, in both modes: a weight
// reply sent as the row says, then a clean one. Each row gives the gap rule's verdict and the
// framed read's on the same bytes; Telnet commands inside or after a reply are no data and
// end nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "fault_server.h"
#include "test_util.h"

namespace {

using namespace nettest;

const std::string kWeight = "D01KW  ; +0001234 kg\r\n";  // 22 bytes

struct Row {
  const char* name;
  const char* schemes;  // "tcp", "rfc2217" or "both"
  std::function<void(Peer&, bool telnet)> reply;
  vx::Result gap;
  vx::Result framed;
  std::string accepted;       // the read log of an accepted reply
  long long framed_discards;  // bytes thrown away before the next frame, framed
  const char* why;            // where the verdicts differ
};

void send(Peer& p, bool telnet, const std::string& data) {
  p.send(telnet ? doubled(data) : data);
}

std::string with_at(std::string s, std::size_t at, const std::string& bytes) {
  return s.replace(at, bytes.size(), bytes);
}

const Row kRows[] = {
    {"cr_and_lf_split", "both",
     [](Peer& p, bool t) {
       send(p, t, kWeight.substr(0, 21));
       sleep_ms(8);
       send(p, t, "\n");
     },
     vx::kOk, vx::kOk, kWeight, 0, ""},
    {"lf_alone_before_the_end", "both",
     [](Peer& p, bool t) { send(p, t, with_at(kWeight, 2, "\n")); }, vx::kOk, vx::kOk,
     with_at(kWeight, 2, "\n"), 0, ""},
    {"a_byte_over_in_one_burst", "both", [](Peer& p, bool t) { send(p, t, kWeight + "X"); },
     vx::kBadReply, vx::kBadReply, "", 0, ""},
    {"a_byte_5_ms_after_the_reply", "both",
     [](Peer& p, bool t) {
       send(p, t, kWeight);
       sleep_ms(5);
       send(p, t, "X");
     },
     vx::kBadReply, vx::kOk, kWeight, 1,
     "the reply was whole and the line quiet when the read ended; the gap rule blames a good "
     "reply for a byte that came after it"},
    {"noise_before_the_reply", "both", [](Peer& p, bool t) { send(p, t, "\x07\x1b" + kWeight); },
     vx::kBadReply, vx::kBadReply, "", 0, ""},
    {"three_chunks_15_ms_apart", "both",
     [](Peer& p, bool t) {
       send(p, t, kWeight.substr(0, 8));
       sleep_ms(15);
       send(p, t, kWeight.substr(8, 8));
       sleep_ms(15);
       send(p, t, kWeight.substr(16));
     },
     vx::kOk, vx::kOk, kWeight, 0, ""},
    {"crlf_early", "both",
     [](Peer& p, bool t) {
       const std::string r = with_at(kWeight, 2, "\r\n");
       send(p, t, r.substr(0, 4));
       sleep_ms(8);
       send(p, t, r.substr(4));
     },
     vx::kOk, vx::kOk, with_at(kWeight, 2, "\r\n"), 0, ""},
    {"a_notification_between_the_21st_and_22nd_byte", "rfc2217",
     [](Peer& p, bool) {
       p.send(kWeight.substr(0, 21) + sub(107, "\x30"));
       sleep_ms(5);
       p.send(sub(106, "\x60") + kWeight.substr(21));
     },
     vx::kOk, vx::kOk, kWeight, 0, ""},
    {"a_notification_right_after_the_reply", "rfc2217",
     [](Peer& p, bool) {
       p.send(kWeight + sub(107, "\x30") + bytes({IAC, NOP}));
     },
     vx::kOk, vx::kOk, kWeight, 0, ""},
};

struct Run {
  std::size_t row;
  bool telnet;
  bool framed;
};

std::vector<Run> runs() {
  std::vector<Run> out;
  for (std::size_t i = 0; i < sizeof kRows / sizeof kRows[0]; ++i) {
    const std::string schemes = kRows[i].schemes;
    for (bool framed : {false, true}) {
      if (schemes != "rfc2217") out.push_back({i, false, framed});
      if (schemes != "tcp") out.push_back({i, true, framed});
    }
  }
  return out;
}

class NetworkFraming : public testing::TestWithParam<Run> {};

TEST_P(NetworkFraming, BothVerdictsOnTheSameBytes) {
  const Row& row = kRows[GetParam().row];
  const bool telnet = GetParam().telnet;
  const bool framed = GetParam().framed;
  FaultServer server([&row, telnet](Peer& p) {
    if (telnet && !serve_opening(p, Answer::kNoModemAck)) return;
    p.frame(telnet);
    row.reply(p, telnet);
    p.frame(telnet);
    send(p, telnet, kWeight);
    p.take(300);
  });
  OpenedByName line;
  CVX& vx = line.vx;
  vx.SetFramedReads(framed);
  ASSERT_EQ(line.open(server.url(telnet ? "rfc2217" : "tcp"), 9600), vx::kOk);

  const vx::Result want = framed ? row.framed : row.gap;
  EXPECT_EQ(vx.UpdateWeightStr(), want) << (*row.why != '\0' ? row.why : "");
  if (want == vx::kOk) {
    EXPECT_EQ(read_str(vx), row.accepted);
  }
  sleep_ms(60);  // whatever comes after the read has ended is on the line before the next frame
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  EXPECT_EQ(read_str(vx), kWeight);
  EXPECT_EQ(vx.DiscardedBytes(), framed ? row.framed_discards : 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, NetworkFraming, testing::ValuesIn(runs()),
                         [](const testing::TestParamInfo<Run>& info) {
                           return std::string(kRows[info.param.row].name) +
                                  (info.param.telnet ? "_rfc2217" : "_tcp") +
                                  (info.param.framed ? "_framed" : "_gap");
                         });

}  // namespace
