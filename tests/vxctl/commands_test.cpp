// vxctl's commands against the simulator: what they send, what they print, how they fail.
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "connection/result_codes.h"
#include "serial/open.h"
#include "serial/port.h"
#include "tests/vxctl/json_reader.h"
#include "tests/vxctl/vxctl_run.h"
#include "tools/vxctl/session.h"

namespace {

using vxsim::Fault;

// Splits on newlines. A newline at the end adds no empty line, so "a\nb\n" gives two entries and
// an empty text gives none; the line counts in the tests below rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Each test gets a fresh fixture and so a fresh simulator. Within one test the simulator's weight,
// status, faults and recorded frames last from one command to the next, which is why many tests
// clear frames or set a fault again between runs.
class VxctlCommands : public SimTest {};

// The flags are active low: a clear bit in the status byte reads as 1. 0x40 has only bit 6 set, so
// stable is 0 and the other six are 1. 0x3B has bits 2 and 6 clear, so gross and stable are 1.
// 0x7F has the seven low bits set, so every flag is 0.
TEST_F(VxctlCommands, WeightTextAndJson) {
  sim.set_weight("   -1.25 kg");
  const struct {
    std::uint8_t status;
    const char* shown;  // the status byte as the text output shows it
    const char* flags_line;
    int flags[7];  // zero tare gross hold low high stable
  } cases[] = {
      {0x40,
       "@",
       "flags   zero 1  tare 1  gross 1  hold 1  low 1  high 1  stable 0",
       {1, 1, 1, 1, 1, 1, 0}},
      {0x3B,
       ";",
       "flags   zero 0  tare 0  gross 1  hold 0  low 0  high 0  stable 1",
       {0, 0, 1, 0, 0, 0, 1}},
      {0x7F,
       "<DEL>",
       "flags   zero 0  tare 0  gross 0  hold 0  low 0  high 0  stable 0",
       {0, 0, 0, 0, 0, 0, 0}},
  };
  const char* const names[7] = {"zero", "tare", "gross", "hold", "low", "high", "stable"};
  for (const auto& c : cases) {
    sim.set_status(c.status);
    // The reply holds one space between the status byte and the 11 characters of the weight field,
    // hence four spaces before the number where set_weight was given three. With CR LF that makes
    // 7 + 1 + 12 + 2 = 22 bytes, the whole length that later tests go one byte under or over.
    const std::string reply = std::string("D01KW  ") + static_cast<char>(c.status) + "    -1.25 kg";

    VxctlRun r = on_sim({"weight"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string("weight  D01KW  ") + c.shown + "    -1.25 kg\nvalue   -1.25 kg\n" +
                         c.flags_line + "\n");
    EXPECT_EQ(r.err, "");

    r = on_sim({"weight", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = testjson::parse(r.out);
    // JSON gives the weight string as received, with the raw status byte and its CR LF. The text
    // output drops the line end and shows a control character by name, as <DEL> for 0x7F.
    EXPECT_EQ(j["weight"].string, reply + "\r\n");
    EXPECT_EQ(j["value"].number, -1.25);
    EXPECT_EQ(j["unit"].string, "kg");
    EXPECT_EQ(j["sign"].string, "-");
    // The reader throws when a key is absent, so this proves that the key is missing and not
    // merely false.
    EXPECT_THROW(j["simulated"], std::runtime_error) << "a real port is not simulated";
    for (int i = 0; i < 7; ++i) EXPECT_EQ(j["flags"][names[i]].integer(), c.flags[i]) << names[i];
  }
  // Three status bytes, each read once as text and once as JSON, with one frame for each command.
  const std::vector<std::string> kw(6, "KW");
  EXPECT_EQ(codes(), kw);
  EXPECT_EQ(sim.frames()[0], "D01KW\r\n");
}

TEST_F(VxctlCommands, KeysSendTheirCode) {
  const struct {
    const char* key;
    const char* code;
  } cases[] = {{"null", "KZ"},         {"tare", "KT"},  {"print-batching", "KB"},
               {"print-result", "KC"}, {"start", "KS"}, {"end", "KP"}};
  for (const auto& c : cases) {
    // Cleared for each key so that the count below proves one press sends one frame; a repeated
    // key press would act twice on the indicator.
    sim.clear_frames();
    const VxctlRun r = on_sim({"key", c.key});
    ASSERT_EQ(r.code, 0) << c.key << ": " << r.err;
    EXPECT_EQ(r.out, std::string("key ") + c.key + ": the indicator answered\n");
    ASSERT_EQ(sim.frames().size(), 1u);
    EXPECT_EQ(sim.frames()[0], std::string("D01") + c.code + "\r\n");
  }
  const VxctlRun r = on_sim({"key", "tare", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = testjson::parse(r.out);
  EXPECT_EQ(j["key"].string, "tare");
  EXPECT_EQ(j["result"].integer(), 0);
}

// The code travels in five characters, padded with zeros after any sign: 7 goes out as 00007 and
// -1 as -0001. The address takes two digits in the same way, 9 becoming D09. The second command
// gives no --id and so falls back to address 1.
TEST_F(VxctlCommands, SelectSendsTheCodeField) {
  VxctlRun r = on_sim({"--id", "9", "select", "7"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "batching 7 is the current one\n");
  EXPECT_EQ(sim.current_code(), 7);
  r = on_sim({"select", "-1", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testjson::parse(r.out)["selected"].integer(), -1);
  ASSERT_EQ(sim.frames().size(), 2u);
  EXPECT_EQ(sim.frames()[0], "D09HE00007\r\n");
  EXPECT_EQ(sim.frames()[1], "D01HE-0001\r\n");
}

// Setting values is a read, a change and a write. The record can only be sent whole, so the
// command first uploads it (HT), replaces the values named, and downloads all eight (HA).
TEST_F(VxctlCommands, BatchingGetAndSet) {
  sim.set_batching({3, 10, 0, 450, 500, 20, 5, -5});
  VxctlRun r = on_sim({"batching", "get"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "batching record:\n"
            "  code              3\n"
            "  zeroband         10\n"
            "  optional          0\n"
            "  preliminary     450\n"
            "  final           500\n"
            "  fall             20\n"
            "  over              5\n"
            "  under            -5\n");
  EXPECT_EQ(codes(), std::vector<std::string>{"HT"});

  sim.clear_frames();
  r = on_sim({"--json", "batching", "set", "final=600", "bt_under=99999", "code=-9999"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> upload_then_download = {"HT", "HA"};
  EXPECT_EQ(codes(), upload_then_download);
  // Only code, final and under were named. The other five fields hold what the upload brought, so
  // a command that filled them with zeros instead would fail here. Eight fields of five characters
  // and seven commas make 47, and with D01HA and CR LF the frame is 54 bytes.
  EXPECT_EQ(sim.frames()[1], "D01HA-9999,00010,00000,00450,00600,00020,00005,99999\r\n");
  const vxsim::BatchingRecord sent = {-9999, 10, 0, 450, 600, 20, 5, 99999};
  EXPECT_EQ(sim.batching(), sent);
  const auto j = testjson::parse(r.out);
  const std::vector<std::string> order = {"code",  "zeroband", "optional", "preliminary",
                                          "final", "fall",     "over",     "under"};
  // Compares the whole list of keys, so the order of the record is kept in the JSON and no further
  // key has slipped in.
  EXPECT_EQ(j.keys, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(j[order[i]].integer(), sent[i]);
}

// The 24 settings are stored one after another, but their numbers jump: place 10 is setting 18,
// place 17 is setting 40 and place 21 is setting 50. Filling each place with its index modulo 10
// makes a wrong mapping visible. Setting 22 is at place 14 and so shows 4.
TEST_F(VxctlCommands, SystemGetAndSet) {
  vxsim::SystemRecord record{};
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<int>(i % 10);
  sim.set_system_settings(record);
  VxctlRun r = on_sim({"system", "get"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "system settings:\n"
            "   1: 0      2: 1      3: 2      4: 3      5: 4      6: 5\n"
            "   7: 6      8: 7      9: 8     10: 9     18: 0     19: 1\n"
            "  20: 2     21: 3     22: 4     23: 5     24: 6     40: 7\n"
            "  41: 8     42: 9     43: 0     50: 1     51: 2     52: 3\n");

  sim.clear_frames();
  r = on_sim({"system", "set", "4=-9", "22=99", "52=9", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<std::string> upload_then_download = {"ST", "SF"};
  EXPECT_EQ(codes(), upload_then_download);
  // Fields here have no separators, so their widths alone keep them apart. Settings 4, 5, 18, 19,
  // 21 and 22 take two characters and the rest one: after 0, 1 and 2 come -9 for setting 4 and 04
  // for setting 5, and further on 03 for setting 21 and 99 for setting 22. That is 30 characters
  // for 24 settings, and one width wrong would shift everything after it.
  EXPECT_EQ(sim.frames()[1], "D01SF012-90456789000120399567890129\r\n");
  EXPECT_EQ(sim.system_setting(4), -9);
  EXPECT_EQ(sim.system_setting(22), 99);
  EXPECT_EQ(sim.system_setting(52), 9);
  EXPECT_EQ(sim.system_setting(1), 0);
  const auto j = testjson::parse(r.out);
  EXPECT_EQ(j.keys.size(), 24u);
  EXPECT_EQ(j["4"].integer(), -9);
  EXPECT_EQ(j["22"].integer(), 99);
  EXPECT_EQ(j["52"].integer(), 9);
  EXPECT_EQ(j["2"].integer(), 1);
}

// Shows how far each part of a reading survives. With OL in place of the number the value is null
// but the unit is still found; with a zero status byte the text stops before the field, so both
// are null.
TEST_F(VxctlCommands, WeightThatIsNoNumber) {
  // Text the parse cannot read gives null, never a guess; the text output says "-". An
  // overload text keeps the unit it shows.
  sim.set_weight("   OL    kg");
  VxctlRun r = on_sim({"weight", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = testjson::parse(r.out);
  EXPECT_EQ(j["weight"].string, "D01KW  ;    OL    kg\r\n");
  EXPECT_EQ(j["value"].kind, testjson::Value::Kind::kNull);
  EXPECT_EQ(j["unit"].string, "kg");
  // A status byte of zero ends the weight string before the field.
  sim.set_weight("  +12.50 kg");
  sim.set_status(0x00);
  r = on_sim({"weight", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  j = testjson::parse(r.out);
  // The string ends where the zero byte stands, after D01KW and two spaces, although the reply on
  // the line went on.
  EXPECT_EQ(j["weight"].string, "D01KW  ");
  EXPECT_EQ(j["value"].kind, testjson::Value::Kind::kNull);
  EXPECT_EQ(j["unit"].kind, testjson::Value::Kind::kNull);
  r = on_sim({"weight"});
  EXPECT_NE(r.out.find("\nvalue   -\n"), std::string::npos) << r.out;
}

// A byte that comes 5 ms after a whole reply: framed, the reply is taken and the byte is thrown
// away before the next frame, which the trace shows; --gap-reads takes it into the reply, as
// the COM server does, and refuses the 23 bytes.
TEST_F(VxctlCommands, TraceShowsLeftOverBytesAndGapReadsTakeThemIn) {
  sim.set_weight("  +12.50 kg");
  const std::string reply = "D01KW  ;   +12.50 kg\r\n";
  Fault late_byte = Fault::raw(reply + "X");
  // The delay lets the read begin before the reply starts. The split after byte 22 then sends the
  // extra X by itself, 5 ms later, which is a pause shorter than the 20 ms gap.
  late_byte.delay_ms = 30;
  late_byte.split_at = reply.size();
  late_byte.pause_ms = 5;
  sim.set_fault("KW", late_byte);
  // Two polls are needed: the X arrives after the first reply has been accepted, and it is found
  // and thrown away only when the second poll is about to send its frame. The 200 ms interval
  // gives it time to arrive.
  VxctlRun r = on_sim({"trace", "watch", "--count", "2", "--interval", "200"});
  EXPECT_EQ(r.code, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("discarded 1 byte left from an earlier reply"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("reply refused"), std::string::npos) << r.out;

  // Set again because the fault was used up by the first poll of the run before.
  sim.set_fault("KW", late_byte);
  r = on_sim({"--gap-reads", "trace", "watch", "--count", "2", "--interval", "200"});
  EXPECT_EQ(r.code, 13) << r.err << r.out;  // one failed poll among good ones
  EXPECT_NE(r.out.find("received  23  D01KW  ;   +12.50 kg<CR><LF>X"), std::string::npos) << r.out;
  // Nothing is left to throw away here: the X was read as part of the refused reply, the 23rd byte
  // after a whole one of 22.
  EXPECT_EQ(r.out.find("discarded"), std::string::npos) << r.out;
}

// A traced exchange is a line with the operation and its result, then a line for each direction
// with the number of bytes and the bytes themselves. The command's normal output follows, so a
// weight takes 3 + 3 lines. The counts are of bytes on the line: D01KW with CR LF is 7, with <CR>
// counted as one.
TEST_F(VxctlCommands, TraceShowsEveryByteEachWay) {
  sim.set_weight("  +12.50 kg");
  VxctlRun r = on_sim({"trace", "weight"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 6u) << r.out;
  EXPECT_EQ(l[0], "> UpdateWeightStr: 0, reply accepted");
  EXPECT_NE(l[1].find(" ms  sent       7  D01KW<CR><LF>"), std::string::npos) << l[1];
  EXPECT_NE(l[2].find(" ms  received  22  D01KW  ;   +12.50 kg<CR><LF>"), std::string::npos)
      << l[2];
  EXPECT_EQ(l[3], "weight  D01KW  ;   +12.50 kg");

  // A reply of the wrong length is refused, and its bytes are shown all the same.
  sim.set_fault("KW", Fault::raw(std::string("D01KW  ;   +12.50 kg\r\n\xB5", 23)));
  r = on_sim({"trace", "weight"});
  // The exit code is the result without its sign: -4 gives 4.
  EXPECT_EQ(r.code, 4);
  l = lines(r.out);
  ASSERT_GE(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0], "> UpdateWeightStr: -4, reply refused");
  EXPECT_NE(l[2].find("received  23  D01KW  ;   +12.50 kg<CR><LF><xB5>"), std::string::npos)
      << l[2];

  // No reply at all: the read that found nothing.
  sim.set_fault("KW", Fault::no_reply());
  r = on_sim({"trace", "weight"});
  EXPECT_EQ(r.code, 4);
  l = lines(r.out);
  ASSERT_GE(l.size(), 3u) << r.out;
  EXPECT_NE(l[2].find("received   0  (nothing)"), std::string::npos) << l[2];

  r = on_sim({"trace", "--json", "batching", "set", "over=7"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = testjson::parse(r.out);
  // A set makes two exchanges, the upload and the download. With --json the command's own object
  // moves under "output", so that the exchanges can stand beside it in a single object.
  ASSERT_EQ(j["exchanges"].array.size(), 2u);
  EXPECT_EQ(j["exchanges"][0]["operation"].string, "UploadBatchingSettings");
  EXPECT_EQ(j["exchanges"][0]["frame"].string, "D01HT\r\n");
  // As long as the frame that writes the record: 5 characters of head, 47 of fields and commas,
  // and CR LF.
  EXPECT_EQ(j["exchanges"][0]["reply"].string.size(), 54u);
  EXPECT_TRUE(j["exchanges"][0]["accepted"].boolean);
  EXPECT_EQ(j["exchanges"][0]["bytes"][0]["dir"].string, "sent");
  EXPECT_EQ(j["exchanges"][0]["bytes"][1]["dir"].string, "received");
  EXPECT_EQ(j["exchanges"][1]["operation"].string, "DownloadBatchingSettings");
  // Compares the trace with what the simulator really received, so the trace cannot pass by
  // showing a frame that differs from the one sent.
  EXPECT_EQ(j["exchanges"][1]["frame"].string, sim.frames().back());
  EXPECT_EQ(j["exchanges"][1]["result"].integer(), 0);
  EXPECT_EQ(j["output"]["over"].integer(), 7);
}

// The records go to standard output and the summary to standard error, so the output can be stored
// or piped without the summary mixed in.
TEST_F(VxctlCommands, WatchFormats) {
  // text: timestamp, weight, value and unit, flags; the summary on standard error.
  VxctlRun r = on_sim({"watch", "--count", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  for (const std::string& line : l) {
    EXPECT_EQ(line[10], 'T') << line;
    // The timestamp is 24 characters long: T at position 10, the point before the milliseconds at
    // 19, and Z at 23. What follows from position 24 on is fixed text and is compared exactly.
    EXPECT_EQ(line.substr(19, 1) + line.substr(23, 1), ".Z") << line;
    EXPECT_EQ(line.substr(24),
              "  D01KW  ; +0000000 kg  0 kg  zero 0  tare 0  gross 1  hold 0  low 0  high 0  "
              "stable 1")
        << line;
  }
  EXPECT_EQ(r.err.rfind("watch: 3 polls, 0 failed, in ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("; " + sim.slave_path() + " closed\n"), std::string::npos) << r.err;
  EXPECT_EQ(codes(), std::vector<std::string>(3, "KW"));

  // csv: the header once; ndjson: an object per line.
  sim.set_weight("   -1.25 kg");
  r = on_sim({"watch", "--count", "2", "--format", "csv"});
  ASSERT_EQ(r.code, 0) << r.err;
  l = lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0], "time,weight,value,unit,zero,tare,gross,hold,low,high,stable,result,message");
  // The last two columns are result and message. A good poll has 0 and an empty message, which is
  // why the row ends in a comma.
  EXPECT_EQ(l[1].substr(24), ",D01KW  ;    -1.25 kg,-1.25,kg,0,0,1,0,0,0,1,0,") << l[1];
  // Both spellings must give the same output: --json on watch means one object per line, not one
  // object for the run.
  for (const auto& args : {std::vector<std::string>{"watch", "--count", "2", "--json"},
                           std::vector<std::string>{"watch", "--count", "2", "--format=ndjson"}}) {
    r = on_sim(args);
    ASSERT_EQ(r.code, 0) << r.err;
    l = lines(r.out);
    ASSERT_EQ(l.size(), 2u) << r.out;
    for (int i = 0; i < 2; ++i) {
      const auto j = testjson::parse(l[i]);
      EXPECT_EQ(j["poll"].integer(), i + 1);
      EXPECT_EQ(j["time"].string.size(), 24u);
      EXPECT_EQ(j["value"].number, -1.25);
      EXPECT_EQ(j["flags"]["gross"].integer(), 1);
      EXPECT_EQ(j["result"].integer(), 0);
    }
  }
}

// A failed poll takes its place in the record and the watch goes on. The exit code tells three
// outcomes apart: 0 when no poll failed, kExitGaps when some did, and the failure's own code when
// none succeeded.
TEST_F(VxctlCommands, WatchGoesOnAfterAFailedPoll) {
  const struct {
    const char* format;
    const char* failed_line_end;  // after the timestamp
  } cases[] = {
      {"text",
       "  error -4: no reply or a reply of the wrong length from the indicator at address 1"},
      {"csv", ",,,,,,,,,,,-4,\"-4: no reply or a reply of the wrong length from the indicator"},
  };
  for (const auto& c : cases) {
    sim.clear_frames();
    sim.set_fault("KW", Fault::no_reply());  // the first poll only
    const VxctlRun r = on_sim({"watch", "--count", "3", "--format", c.format});
    EXPECT_EQ(r.code, vxctl::kExitGaps) << "a record with a gap says so\n" << r.err;
    auto l = lines(r.out);
    // Only csv starts with a header; without it, index 0 is the first poll in both formats.
    if (std::string(c.format) == "csv") l.erase(l.begin());
    ASSERT_EQ(l.size(), 3u) << r.out;
    EXPECT_EQ(l[0].substr(24, std::strlen(c.failed_line_end)), c.failed_line_end) << l[0];
    EXPECT_EQ(l[1].find("error"), std::string::npos) << l[1];
    EXPECT_NE(r.err.find("3 polls, 1 failed"), std::string::npos) << r.err;
    // Three polls gave three frames, so a failed poll is not tried again within its turn.
    EXPECT_EQ(codes().size(), 3u);
  }
  // Only failures: the exit code is the last failure's.
  sim.set_fault("KW", Fault::no_reply().always());
  const VxctlRun r = on_sim({"watch", "--count", "2", "--json"});
  EXPECT_EQ(r.code, 4);
  const auto l = lines(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  EXPECT_EQ(testjson::parse(l[1])["result"].integer(), -4);
  // Failed polls are numbered too, so the number shows a poll's place in the run and not how many
  // readings succeeded.
  EXPECT_EQ(testjson::parse(l[1])["poll"].integer(), 2);
}

TEST_F(VxctlCommands, WatchIntervalPacesThePolls) {
  // The time includes opening and closing the port, which can only lengthen it. That suits a test
  // whose one limit is a lower one: 480 ms, a little under the 500 ms of two intervals.
  const auto start = std::chrono::steady_clock::now();
  const VxctlRun r = on_sim({"watch", "--count", "3", "--interval", "250"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(lines(r.out).size(), 3u);
  // Three polls 250 ms apart, start to start: two intervals at least, with room for a slow
  // machine above.
  EXPECT_GE(ms, 480);
}

TEST_F(VxctlCommands, StableWaitsForTheFlag) {
  // Unstable for the first three polls, then stable.
  sim.set_status(vxsim::kDefaultStatus | vxsim::kBitStable);
  int polls = 0;
  // The change made on the third frame shows in the reply to the fourth, so three polls read
  // unstable and four frames are sent in all.
  sim.set_frame_observer([&](const std::string&) {
    if (++polls == 3) sim.set_status(vxsim::kDefaultStatus);
  });
  VxctlRun r = on_sim({"weight", "--stable", "--interval", "10", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(testjson::parse(r.out)["flags"]["stable"].integer(), 1);
  EXPECT_EQ(codes().size(), 4u);
  // The observer holds a reference to the local polls, and the simulator belongs to the fixture
  // and outlives this function, so it must not keep the observer.
  sim.set_frame_observer(nullptr);

  sim.set_status(vxsim::kDefaultStatus | vxsim::kBitStable);
  // When the time runs out the command prints no reading on standard output, so a script cannot
  // take an unstable weight for a stable one. The last reading appears in the error text instead.
  r = on_sim({"weight", "--stable", "--timeout", "1"});
  EXPECT_EQ(r.code, vxctl::kExitUnstable);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vxctl: no stable reading after ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("with stable 0"), std::string::npos) << r.err;
}

// With --verify a second upload follows the download, and the record read back is compared with
// the record sent, field by field. The simulator is made to change its record on arrival of the
// download, since otherwise it would return what it was given.
TEST_F(VxctlCommands, VerifyReadsTheRecordBack) {
  sim.set_batching({3, 10, 0, 450, 500, 20, 5, -5});
  VxctlRun r = on_sim({"batching", "set", "--verify", "final=600"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.rfind("batching record sent and read back the same:\n", 0), 0u) << r.out;
  const std::vector<std::string> with_readback = {"HT", "HA", "HT"};
  EXPECT_EQ(codes(), with_readback);

  // The indicator keeps other values than it was sent: here it takes back its own final
  // and fall once the record has arrived.
  sim.clear_frames();
  sim.set_frame_observer([&](const std::string& frame) {
    // Offset 3 skips the D and the two address digits, so the code is what is compared. The
    // observer also sees the uploads before and after, and must leave the record alone for those.
    if (frame.compare(3, 2, "HA") == 0) sim.set_batching({3, 10, 0, 450, 500, 21, 5, -5});
  });
  r = on_sim({"batching", "set", "--verify", "--json", "final=700"});
  // The comparison covers the whole record and not just the values named: final was asked for and
  // comes back 500 instead of 700, while fall was never named and is reported all the same, 20
  // against 21.
  EXPECT_EQ(r.code, vxctl::kExitMismatch);
  EXPECT_EQ(r.err,
            "vxctl: the batching record read back differs from what was sent: final sent 700, "
            "read back 500; fall sent 20, read back 21\n");
  // On a mismatch JSON still prints its object, with verified false and the differences listed.
  // The text form, checked further down, prints nothing on standard output. The error line is
  // given in both.
  auto j = testjson::parse(r.out);
  EXPECT_FALSE(j["verified"].boolean);
  ASSERT_EQ(j["mismatches"].array.size(), 2u);
  EXPECT_EQ(j["mismatches"][0]["field"].string, "final");
  EXPECT_EQ(j["mismatches"][0]["sent"].integer(), 700);
  EXPECT_EQ(j["mismatches"][0]["received"].integer(), 500);

  sim.set_frame_observer([&](const std::string& frame) {
    if (frame.compare(3, 2, "SF") == 0) sim.set_system_setting(4, 7);
  });
  r = on_sim({"system", "set", "--verify", "4=-5", "40=1"});
  EXPECT_EQ(r.code, vxctl::kExitMismatch);
  EXPECT_EQ(r.out, "");
  // Setting 40 was changed as well but came back as sent, so the message names setting 4 alone.
  EXPECT_EQ(r.err,
            "vxctl: the system settings read back differ from what was sent: setting 4 sent -5, "
            "read back 7\n");
  sim.set_frame_observer(nullptr);
  r = on_sim({"system", "set", "--verify", "--json", "4=-5"});
  ASSERT_EQ(r.code, 0) << r.err;
  j = testjson::parse(r.out);
  EXPECT_TRUE(j["verified"].boolean);
  EXPECT_EQ(j["4"].integer(), -5);
}

// One failing command: how the simulator is set up, and what must come out of it. The codes sent
// are part of the verdict, because they show where the command stopped.
struct FailureCase {
  const char* name;
  const char* code;  // the frame code the fault is set for; empty for none
  Fault fault;
  std::optional<int> address;  // the simulator's address filter
  std::vector<std::string> args;
  int exit;
  std::string message;  // with @ for the simulator's device
  std::vector<std::string> codes_sent;
};

// The lengths in the rows for a weight and a batching download are one byte short of a whole
// reply: 21 of 22 and 53 of 54. In the first row the simulator listens at address 5 while the
// command calls address 1. It records the frame without answering, so the codes still show KW.
TEST_F(VxctlCommands, FailuresNameThePlaceAndStopTheCommand) {
  const std::string bad_reply = ": no reply or a reply of the wrong length from the indicator at ";
  const std::string check = "; check the cable, the rate and the address (vxctl scan finds them)";
  const FailureCase cases[] = {
      {"wrong address",
       "",
       Fault{},
       5,
       {"weight"},
       4,
       "-4" + bad_reply + "address 1 on @ to UpdateWeightStr" + check,
       {"KW"}},
      {"short weight reply",
       "KW",
       Fault::exact_length(21),
       std::nullopt,
       {"weight"},
       4,
       "-4" + bad_reply + "address 1 on @ to UpdateWeightStr" + check,
       {"KW"}},
      // A failed upload sends no record back.
      {"batching upload",
       "HT",
       Fault::no_reply(),
       std::nullopt,
       {"batching", "set", "code=2"},
       4,
       "-4" + bad_reply + "address 1 on @ to UploadBatchingSettings" + check,
       {"HT"}},
      {"batching download",
       "HA",
       Fault::exact_length(53),
       std::nullopt,
       {"batching", "set", "code=2"},
       4,
       "-4" + bad_reply + "address 1 on @ to DownloadBatchingSettings" + check,
       {"HT", "HA"}},
      {"system upload",
       "ST",
       Fault::exact_length(36),
       std::nullopt,
       {"system", "set", "1=2"},
       4,
       "-4" + bad_reply + "address 1 on @ to UploadSystemSettings" + check,
       {"ST"}},
      {"key",
       "KT",
       Fault::exact_length(1),
       std::nullopt,
       {"key", "tare"},
       4,
       "-4" + bad_reply + "address 1 on @ to KeyTare" + check,
       {"KT"}},
  };
  for (const FailureCase& c : cases) {
    // Puts the simulator back before each row. Setting an empty address also undoes the filter
    // that the first row left behind.
    sim.clear_faults();
    sim.clear_frames();
    sim.set_address(c.address);
    if (*c.code != '\0') sim.set_fault(c.code, c.fault);
    const VxctlRun r = on_sim(c.args);
    std::string message = c.message;
    // The device's path is known only at run time, so it replaces the @ here. Each message must
    // hold an @, since replace throws when the position is npos.
    message.replace(message.find('@'), 1, sim.slave_path());
    EXPECT_EQ(r.code, c.exit) << c.name;
    // The message is the last line; a warning may stand before it.
    ASSERT_GE(r.err.size(), message.size() + 8) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - message.size() - 8), "vxctl: " + message + "\n")
        << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // The batching upload row expects HT alone: no record may be written when the one to be
    // changed could not be read.
    EXPECT_EQ(codes(), c.codes_sent) << c.name;
  }
}

TEST_F(VxctlCommands, TracedFailureKeepsTheExchange) {
  sim.set_fault("KW", Fault::exact_length(23));
  const VxctlRun r = on_sim({"trace", "--json", "weight"});
  EXPECT_EQ(r.code, 4);
  const auto j = testjson::parse(r.out);
  EXPECT_EQ(j["error"]["code"].integer(), -4);
  EXPECT_EQ(j["error"]["exit"].integer(), 4);
  EXPECT_EQ(j["exchanges"][0]["frame"].string, "D01KW\r\n");
  // The bytes that came back, though the reply was refused.
  EXPECT_EQ(j["exchanges"][0]["reply"].string, "D01KW  ; +0000000 kg\r\n0");
  EXPECT_FALSE(j["exchanges"][0]["accepted"].boolean);
  EXPECT_EQ(j["exchanges"][0]["result"].integer(), -4);
  EXPECT_NE(r.err.find("-4: no reply"), std::string::npos);
}

// The simulator is given address 10 on purpose: if the third digit were cut off, it would answer
// and the command would seem to succeed.
TEST_F(VxctlCommands, ThreeDigitAddressIsRefusedUnsent) {
  // 105 would go out as D10: the indicator at 10 would answer for it.
  sim.set_address(10);
  const VxctlRun r = on_sim({"--id", "105", "weight"});
  EXPECT_EQ(r.code, 64);
  EXPECT_EQ(r.err,
            "vxctl: --id 105 is not an indicator address: 1..99 (the frame carries the address in "
            "two digits)\n");
  EXPECT_TRUE(sim.frames().empty());
  sim.set_address(99);
  const VxctlRun top = on_sim({"--id", "99", "weight"});
  EXPECT_EQ(top.code, 0) << top.err;
  ASSERT_FALSE(sim.frames().empty());
  EXPECT_EQ(sim.frames()[0], "D99KW\r\n");
}

// A port on 127.0.0.1 that refuses connections: bound once, then let go.
int closed_tcp_port() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "no local port to bind";
  }
  close(s);
  return ntohs(a.sin_port);
}

// Whatever cannot be opened says why, with the device by the name it was given.
TEST_F(VxctlCommands, FailedOpenNamesTheCause) {
  const std::string dir = ::testing::TempDir() + "vxctl_open_dir";
  const std::string file = ::testing::TempDir() + "vxctl_open_file";
  // Both commands can be repeated: the directory may exist already, and the file is created or
  // emptied.
  ASSERT_EQ(system(("mkdir -p " + dir + " && : > " + file).c_str()), 0);
  const struct {
    std::string device;
    std::string message;
  } cases[] = {
      {"/nonexistent/tty",
       "vxctl: -1: cannot open /nonexistent/tty: no such device (No such file or directory); "
       "check the name, and that the adapter is plugged in (vxctl ports lists the ports of this "
       "machine)\n"},
      {dir, "vxctl: -1: cannot open " + dir + ": not a serial device (a directory)\n"},
      {file, "vxctl: -1: cannot open " + file + ": not a serial device (a regular file)\n"},
  };
  // These run without the simulator's port, since each case names its own device. The result -1 of
  // a failed open becomes exit code 1.
  for (const auto& c : cases) {
    const VxctlRun r = run_vxctl({"--device", c.device, "weight"});
    EXPECT_EQ(r.code, 1) << c.device;
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
  // A device server: what to check is the host and the port, not an adapter.
  const std::string refused = "rfc2217://127.0.0.1:" + std::to_string(closed_tcp_port());
  const struct {
    std::string device;
    std::string message;
  } network[] = {
      {refused, "vxctl: -1: cannot open " + refused +
                    ": connection refused; check the host and the port, and that the device "
                    "server is running and reachable from here\n"},
      {"tcp://no-port-here",
       "vxctl: -1: cannot open tcp://no-port-here: not a device server's name: "
       "rfc2217://HOST:PORT or tcp://HOST:PORT\n"},
  };
  for (const auto& c : network) {
    const VxctlRun r = run_vxctl({"--device", c.device, "weight"});
    EXPECT_EQ(r.code, 1) << c.device;
    EXPECT_EQ(r.err, c.message);
  }
  // A port number names its device too.
  setenv("VX_COM9", "/nonexistent/tty9", 1);
  const VxctlRun r = run_vxctl({"--port", "9", "weight"});
  EXPECT_EQ(r.err.rfind("vxctl: -1: cannot open COM9 (/nonexistent/tty9): no such device", 0), 0u)
      << r.err;
}

// A name means the same whichever flag carries it: a number given as a device is that port,
// and a port mapped to a malformed URL is refused before anything opens.
TEST_F(VxctlCommands, NamesMeanTheSameThroughEitherFlag) {
  // The last case has no mapping, as its device is a URL. Its port is empty, so the expected text
  // has two colons in a row: the first ends the name and the second belongs to the message.
  const struct {
    std::vector<std::string> args;
    const char* mapping;  // VX_COM9
    std::string err;
  } cases[] = {
      {{"--device", "9", "weight"},
       "/nonexistent/tty9",
       "vxctl: -1: cannot open COM9 (/nonexistent/tty9): no such device"},
      {{"--port", "9", "weight"},
       "tcp://host",
       "vxctl: -1: cannot open COM9 (tcp://host): VX_COM9 holds tcp://host, not a device "
       "server's name: rfc2217://HOST:PORT or tcp://HOST:PORT\n"},
      {{"--device", "rfc2217://127.0.0.1:", "weight"},
       nullptr,
       "vxctl: -1: cannot open rfc2217://127.0.0.1:: not a device server's name: "
       "rfc2217://HOST:PORT or tcp://HOST:PORT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Set for one run and removed straight after it, so that a case without a mapping does not
    // inherit the one before.
    if (c.mapping != nullptr) setenv("VX_COM9", c.mapping, 1);
    const VxctlRun r = run_vxctl(c.args);
    unsetenv("VX_COM9");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(VxctlCommands, PortHeldByAnotherProcess) {
  // A child process holds the port as the core opens it, and says so through a pipe.
  int ready[2];
  // Two pipes keep the processes in step: on ready the child reports that it has the port, and on
  // release the parent tells it to finish. Without the first, the command could run before the
  // port was held.
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    vx::serial::SystemPort port;
    const char ok = port.open(sim.slave_path().c_str(), 9600) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    // The child waits here with the port open until the parent writes one byte.
    char c;
    (void)!read(release[0], &c, 1);
    // _exit leaves at once, without flushing output buffers copied by the fork or running the test
    // program's exit handlers a second time.
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');
  const VxctlRun r = on_sim({"--rate", "19200", "weight"});
  (void)!write(release[1], "x", 1);
  // The child is released and reaped before the results are checked. Its process id, and the
  // program name it shares with this test, appear in the expected message.
  waitpid(child, nullptr, 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "vxctl: -1: cannot open " + sim.slave_path() +
                       ": another process holds it (held by pid " + std::to_string(child) + " (" +
                       "vxctl_tests" +
                       "), holding the lock); end that program or wait until it lets go\n");
  EXPECT_TRUE(sim.frames().empty());
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(VxctlCommands, PermissionDeniedNamesTheGroup) {
  const std::string device = ::testing::TempDir() + "vxctl_denied";
  // A link to the simulator's device: the message must give the name the user typed, not the
  // device it leads to.
  ASSERT_EQ(system(("ln -sf " + sim.slave_path() + " " + device).c_str()), 0);
  // Root may open a device whatever its mode, so taking the permissions away works only for other
  // users. This branch compares just the start of the message.
  if (geteuid() != 0) {
    // Not root: a device that its owner may not open either.
    ASSERT_EQ(chmod(sim.slave_path().c_str(), 0), 0);
    const VxctlRun r = run_vxctl({"--device", device, "weight"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind("vxctl: -1: cannot open " + device + ": permission denied", 0), 0u)
        << r.err;
    unlink(device.c_str());
    return;
  }
  // Root: a child process that gives up root for a user of no group of the device's.
  // The device as a serial port usually is: the group dialout may read and write it.
  const group* dialout = getgrnam("dialout");
  ASSERT_NE(dialout, nullptr) << "no group dialout on this machine";
  // With root as owner, dialout as group and mode 0660, a user outside the group has no access,
  // and the message can name the group to join.
  ASSERT_EQ(chown(sim.slave_path().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(sim.slave_path().c_str(), 0660), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: the groups must be given up while the process is still root, as it may
    // not change them after setuid. Exit code 2 keeps a failure here apart from the 1 that vxctl
    // returns.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const VxctlRun r = run_vxctl({"--device", device, "weight"});
    (void)!write(out[1], r.err.data(), r.err.size());
    _exit(r.code);
  }
  // The parent must close its own writing end, or the read below would never see the end of the
  // data once the child has gone.
  close(out[1]);
  std::string err;
  char buf[512];
  // Reads to the end before waiting for the child, so the child cannot block on a full pipe while
  // the parent waits for it.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) err.append(buf, n);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_EQ(err, "vxctl: -1: cannot open " + device +
                     ": permission denied; join the group dialout that owns it (sudo adduser "
                     "$USER dialout, then log in again)\n");
  unlink(device.c_str());
}

// The simulator may stand in for a device only when someone can see that it does: with --sim, or
// at a terminal. Otherwise a script that forgot its port would record invented weights.
TEST(VxctlBuiltinSimulator, OnlyOnATerminalOrWithSim) {
  // A cron job or a pipe with no port named: refused, nothing simulated.
  VxctlRun r = run_vxctl({"--json", "weight"});
  EXPECT_EQ(r.code, vxctl::kExitUsage);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "vxctl: no port named, and this is no terminal; name the port with --port N or "
            "--device PATH, or give --sim for the built-in simulator\n");

  r = run_vxctl({"--sim", "weight"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  EXPECT_EQ(l[0].rfind("vxctl: running against the built-in simulator (/dev/pts/", 0), 0u) << l[0];
  EXPECT_EQ(l[1], "weight  D01KW  ;   +12.50 kg");
  EXPECT_EQ(l[2], "value   12.50 kg");

  // On a terminal no --sim is needed; the notice says why the simulator runs.
  std::ostringstream out;
  std::ostringstream err;
  // The last argument says that the output is a terminal, which lets the test take that path
  // without having one.
  EXPECT_EQ(vxctl::vxctl_main({"key", "tare"}, out, err, true), 0) << err.str();
  EXPECT_EQ(out.str().rfind("vxctl: no port named; running against the built-in simulator", 0), 0u)
      << out.str();

  // Every JSON object says it is simulated; the notice goes to standard error.
  for (const auto& args : {std::vector<std::string>{"--sim", "--json", "batching", "get"},
                           std::vector<std::string>{"--sim", "--json", "trace", "weight"},
                           std::vector<std::string>{"--sim", "watch", "--json", "--count", "1"}}) {
    r = run_vxctl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.rfind("vxctl: running against the built-in simulator", 0), 0u);
    const auto j = testjson::parse(r.out);
    EXPECT_TRUE(j["simulated"].boolean) << r.out;
  }
  // Naming a port and asking for the simulator contradict each other, so the command is refused
  // and neither one is preferred.
  EXPECT_EQ(run_vxctl({"--sim", "--port", "1", "weight"}).code, vxctl::kExitUsage);
}

}  // namespace
