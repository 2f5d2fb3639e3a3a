// vxctl's commands against the simulator: what they send, what they print, how they fail.
#include <gtest/gtest.h>

#include <sstream>

#include "connection/cvx.h"
#include "tests/vxctl/json_reader.h"
#include "tests/vxctl/vxctl_run.h"

namespace {

using vxsim::Fault;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class VxctlCommands : public SimTest {};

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
    const std::string reply = std::string("D01KW  ") + static_cast<char>(c.status) + "    -1.25 kg";

    VxctlRun r = on_sim({"weight"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              std::string("weight  D01KW  ") + c.shown + "    -1.25 kg\n" + c.flags_line + "\n");
    EXPECT_EQ(r.err, "");

    r = on_sim({"weight", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = testjson::parse(r.out);
    EXPECT_EQ(j["weight"].string, reply + "\r\n");
    for (int i = 0; i < 7; ++i) EXPECT_EQ(j["flags"][names[i]].integer(), c.flags[i]) << names[i];
  }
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
  EXPECT_EQ(sim.frames()[1], "D01HA-9999,00010,00000,00450,00600,00020,00005,99999\r\n");
  const vxsim::BatchingRecord sent = {-9999, 10, 0, 450, 600, 20, 5, 99999};
  EXPECT_EQ(sim.batching(), sent);
  const auto j = testjson::parse(r.out);
  const std::vector<std::string> order = {"code",  "zeroband", "optional", "preliminary",
                                          "final", "fall",     "over",     "under"};
  EXPECT_EQ(j.keys, order);
  for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(j[order[i]].integer(), sent[i]);
}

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

TEST_F(VxctlCommands, TraceShowsEachExchange) {
  sim.set_weight("  +12.50 kg");
  VxctlRun r = on_sim({"trace", "weight"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto l = lines(r.out);
  ASSERT_EQ(l.size(), 5u) << r.out;
  EXPECT_EQ(l[0], "> UpdateWeightStr: 0");
  EXPECT_EQ(l[1], "  WriteStr D01KW<CR><LF>");
  EXPECT_EQ(l[2],
            "  ReadStr  D01KW  ; "
            "  +12.50 kg<CR><LF>");
  EXPECT_EQ(l[3], "weight  D01KW  ;   +12.50 kg");

  r = on_sim({"trace", "--json", "batching", "set", "over=7"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = testjson::parse(r.out);
  ASSERT_EQ(j["exchanges"].array.size(), 2u);
  EXPECT_EQ(j["exchanges"][0]["operation"].string, "UploadBatchingSettings");
  EXPECT_EQ(j["exchanges"][0]["frame"].string, "D01HT\r\n");
  EXPECT_EQ(j["exchanges"][0]["reply"].string.size(), 54u);
  EXPECT_EQ(j["exchanges"][1]["operation"].string, "DownloadBatchingSettings");
  EXPECT_EQ(j["exchanges"][1]["frame"].string, sim.frames().back());
  EXPECT_EQ(j["exchanges"][1]["result"].integer(), 0);
  EXPECT_EQ(j["output"]["over"].integer(), 7);
}

TEST_F(VxctlCommands, WatchStopsAfterCount) {
  VxctlRun r = on_sim({"watch", "--count", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto l = lines(r.out);
  ASSERT_EQ(l.size(), 4u) << r.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(l[i].find("+0000000 kg   zero 0  tare 0  gross 1"), std::string::npos) << l[i];
    EXPECT_NE(l[i].find(" polls/s"), std::string::npos) << l[i];
  }
  EXPECT_EQ(l[3].rfind("watch: 3 polls in ", 0), 0u) << l[3];
  EXPECT_NE(l[3].find("; COM1 (" + sim.slave_path() + ") closed"), std::string::npos) << l[3];
  EXPECT_EQ(codes(), std::vector<std::string>(3, "KW"));

  r = on_sim({"--json", "watch", "--count", "2"});
  ASSERT_EQ(r.code, 0) << r.err;
  l = lines(r.out);
  ASSERT_EQ(l.size(), 2u) << r.out;
  for (int i = 0; i < 2; ++i) {
    const auto j = testjson::parse(l[i]);
    EXPECT_EQ(j["poll"].integer(), i + 1);
    EXPECT_EQ(j["flags"]["gross"].integer(), 1);
    EXPECT_GT(j["polls_per_second"].number, 0);
  }
}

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

TEST_F(VxctlCommands, FailuresNameThePlaceAndStopTheCommand) {
  const std::string bad_reply = ": no reply or a reply of the wrong length from the indicator at ";
  const std::string check = "; check the cable, the rate and the address";
  const FailureCase cases[] = {
      {"wrong address",
       "",
       Fault{},
       5,
       {"weight"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to UpdateWeightStr" + check,
       {"KW"}},
      {"three-digit address",
       "",
       Fault{},
       5,
       {"--id", "123", "weight"},
       4,
       "-4" + bad_reply + "address 123 (sent as 12) on COM1 (@) to UpdateWeightStr" + check,
       {"KW"}},
      {"short weight reply",
       "KW",
       Fault::exact_length(21),
       std::nullopt,
       {"weight"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to UpdateWeightStr" + check,
       {"KW"}},
      // A failed upload sends no record back.
      {"batching upload",
       "HT",
       Fault::no_reply(),
       std::nullopt,
       {"batching", "set", "code=2"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to UploadBatchingSettings" + check,
       {"HT"}},
      {"batching download",
       "HA",
       Fault::exact_length(53),
       std::nullopt,
       {"batching", "set", "code=2"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to DownloadBatchingSettings" + check,
       {"HT", "HA"}},
      {"system upload",
       "ST",
       Fault::exact_length(36),
       std::nullopt,
       {"system", "set", "1=2"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to UploadSystemSettings" + check,
       {"ST"}},
      {"key",
       "KT",
       Fault::exact_length(1),
       std::nullopt,
       {"key", "tare"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to KeyTare" + check,
       {"KT"}},
      {"watch",
       "KW",
       Fault::no_reply().always(),
       std::nullopt,
       {"watch"},
       4,
       "-4" + bad_reply + "address 1 on COM1 (@) to UpdateWeightStr" + check,
       {"KW"}},
  };
  for (const FailureCase& c : cases) {
    sim.clear_faults();
    sim.clear_frames();
    sim.set_address(c.address);
    if (*c.code != '\0') sim.set_fault(c.code, c.fault);
    const VxctlRun r = on_sim(c.args);
    std::string message = c.message;
    message.replace(message.find('@'), 1, sim.slave_path());
    EXPECT_EQ(r.code, c.exit) << c.name;
    EXPECT_EQ(r.err, "vxctl: " + message + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(codes(), c.codes_sent) << c.name;
  }
}

TEST_F(VxctlCommands, TracedFailureKeepsTheExchange) {
  sim.set_fault("KW", Fault::exact_length(23));
  const VxctlRun r = on_sim({"trace", "--json", "weight"});
  EXPECT_EQ(r.code, 4);
  const auto j = testjson::parse(r.out);
  EXPECT_EQ(j["error"]["code"].integer(), -4);
  EXPECT_EQ(j["exchanges"][0]["frame"].string, "D01KW\r\n");
  EXPECT_EQ(j["exchanges"][0]["reply"].string, "");  // a refused reply leaves the log empty
  EXPECT_EQ(j["exchanges"][0]["result"].integer(), -4);
  EXPECT_NE(r.err.find("-4: no reply"), std::string::npos);
}

TEST_F(VxctlCommands, PortThatCannotBeOpened) {
  VxctlRun r = run_vxctl({"--device", "/nonexistent/tty", "weight"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("vxctl: -1: could not open or configure COM1 (/nonexistent/tty) at 9600 "
                        "baud; check that the device exists, that no other program holds it",
                        0),
            0u)
      << r.err;

  // Held by another connection: the port is opened exclusively.
  setenv("VX_COM7", sim.slave_path().c_str(), 1);
  CVX holder;
  ASSERT_EQ(holder.Open(7, 9600), 0);
  r = on_sim({"--rate", "19200", "weight"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("-1: could not open or configure COM1 (" + sim.slave_path() + ") at 19200"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(sim.frames().empty());
}

TEST(VxctlBuiltinSimulator, RunsWhenNoPortIsNamed) {
  VxctlRun r = run_vxctl({"weight"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto l = lines(r.out);
  ASSERT_EQ(l.size(), 3u) << r.out;
  EXPECT_EQ(l[0].rfind("vxctl: no port named; running against the built-in simulator on COM1 "
                       "(/dev/pts/",
                       0),
            0u)
      << l[0];
  EXPECT_EQ(l[1].rfind("weight  D01KW  ", 0), 0u) << l[1];

  // With --json the notice goes to standard error and standard output stays JSON.
  r = run_vxctl({"--json", "batching", "get"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("vxctl: no port named; running against the built-in simulator", 0), 0u);
  EXPECT_EQ(testjson::parse(r.out).keys.size(), 8u);
}

}  // namespace
