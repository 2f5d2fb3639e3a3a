// scan against the simulator: the rate and address found, and what it says when nothing
// answers.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "tests/net/fault_server.h"
#include "tests/vxctl/json_reader.h"
#include "tests/vxctl/vxctl_run.h"
#include "tools/vxctl/app.h"
#include "tools/vxctl/session.h"

namespace {

class VxctlScan : public SimTest {
 protected:
  // The address fields of the frames received, in order.
  std::vector<std::string> addresses() const {
    std::vector<std::string> a;
    for (const std::string& f : sim.frames()) a.push_back(f.substr(1, 2));
    return a;
  }
};

TEST_F(VxctlScan, FindsTheAddress) {
  const struct {
    const char* name;
    std::optional<int> sim_address;
    std::vector<std::string> args;
    const char* found;  // the last line
    std::vector<std::string> asked;
  } cases[] = {
      // Answers at the given address: that rate, then each address of the range.
      {"right address", 1, {"--ids", "1-3"}, "found: 9600 baud, address 1 (", {"01", "02", "03"}},
      {"several on the line",
       std::nullopt,
       {"--ids", "2-3", "--id", "3"},
       "found: 9600 baud, addresses 2, 3 (",
       {"03", "02"}},
      // Another address answers at no rate: each address at each rate, the given one skipped.
      {"wrong address",
       7,
       {"--rates", "9600,19200", "--ids", "6-8"},
       "found: 9600 baud, address 7 (",
       {"01", "01", "06", "07", "08"}},
  };
  for (const auto& c : cases) {
    sim.clear_frames();
    sim.set_address(c.sim_address);
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VxctlRun r = on_sim(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> l;
    for (std::string line; std::getline(in, line);) l.push_back(line);
    ASSERT_GE(l.size(), 2u) << r.out;
    EXPECT_EQ(l.front().rfind("scan: ", 0), 0u) << l.front();
    EXPECT_NE(l.front().find("; at most "), std::string::npos) << l.front();
    EXPECT_EQ(l.back().rfind(c.found, 0), 0u) << c.name << ": " << l.back();
    EXPECT_EQ(addresses(), c.asked) << c.name;
  }
}

TEST_F(VxctlScan, FindsTheRate) {
  // An indicator set to 19200 baud: at any other rate its receiver garbles the frame.
  const struct {
    const char* name;
    int sim_rate;
    std::optional<int> sim_address;
    std::vector<std::string> args;
    const char* found;
  } cases[] = {
      {"wrong rate, right address",
       19200,
       1,
       {"--rates", "9600,19200", "--ids", "1-2"},
       "found: 19200 baud, address 1 ("},
      {"wrong rate and address",
       19200,
       7,
       {"--rates", "9600,19200,38400", "--ids", "6-8"},
       "found: 19200 baud, address 7 ("},
      {"the last rate", 1200, 1, {"--ids", "1-1"}, "found: 1200 baud, address 1 ("},
  };
  for (const auto& c : cases) {
    sim.set_line_rate(c.sim_rate);
    sim.set_address(c.sim_address);
    std::vector<std::string> args = {"scan"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VxctlRun r = on_sim(args);
    ASSERT_EQ(r.code, 0) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(c.found), std::string::npos) << c.name << ": " << r.out;
  }
  // At a rate where nothing answers: nothing found.
  sim.set_line_rate(4800);
  sim.set_address(1);
  const VxctlRun r = on_sim({"scan", "--rates", "9600,19200", "--ids", "1-1"});
  EXPECT_EQ(r.code, vxctl::kExitNotFound) << r.out;
}

TEST_F(VxctlScan, NothingAnswers) {
  sim.set_address(50);
  VxctlRun r = on_sim({"scan", "--rates", "9600,19200", "--ids", "1-2", "--json"});
  EXPECT_EQ(r.code, vxctl::kExitNotFound);
  const auto j = testjson::parse(r.out);
  EXPECT_FALSE(j["found"].boolean);
  EXPECT_EQ(j["rate"].kind, testjson::Value::Kind::kNull);
  EXPECT_TRUE(j["addresses"].array.empty());
  EXPECT_NE(r.err.find("vxctl: nothing answered on " + sim.slave_path() +
                       " at 9600,19200 baud and addresses 1-2; check the cable"),
            std::string::npos)
      << r.err;
  // Two rates at address 1, then address 2 at each.
  EXPECT_EQ(sim.frames().size(), 4u);

  // A reply of the right length that is no weight reply does not count.
  sim.clear_frames();
  sim.set_address(std::nullopt);
  sim.set_fault("KW", vxsim::Fault::raw(std::string(20, '\xff') + "\r\n").always());
  r = on_sim({"scan", "--rates", "9600", "--ids", "1-1"});
  EXPECT_EQ(r.code, vxctl::kExitNotFound);
  EXPECT_NE(r.out.find("scan:   9600 baud, address  1: a reply, not well-formed"),
            std::string::npos)
      << r.out;
}

TEST_F(VxctlScan, JsonGivesRateAndAddresses) {
  sim.set_address(2);
  const VxctlRun r = on_sim({"--json", "scan", "--rates", "19200", "--ids", "1-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = testjson::parse(r.out);
  EXPECT_TRUE(j["found"].boolean);
  EXPECT_EQ(j["rate"].integer(), 19200);
  ASSERT_EQ(j["addresses"].array.size(), 1u);
  EXPECT_EQ(j["addresses"][0].integer(), 2);
  // The progress lines went to standard error.
  EXPECT_NE(r.err.find("scan:  19200 baud, address  2: answered"), std::string::npos) << r.err;
}

TEST_F(VxctlScan, ProgressBarOnATerminal) {
  sim.set_address(2);
  std::ostringstream out;
  std::ostringstream err;
  const int code = vxctl::vxctl_main(
      {"--device", sim.slave_path(), "scan", "--rates", "9600", "--ids", "1-2"}, out, err, true);
  ASSERT_EQ(code, 0) << err.str();
  const std::string o = out.str();
  // One line rewritten in place: rate, address, time taken and left; the line that found it
  // kept, then the result.
  EXPECT_NE(o.find("\r[############............]   9600 baud  address  1  0:0"), std::string::npos)
      << o;
  EXPECT_NE(o.find(" taken, ~0:01 left (at most 0:01)"), std::string::npos) << o;
  EXPECT_NE(o.find("\r[########################]   9600 baud  address  2  0:0"), std::string::npos)
      << o;
  EXPECT_NE(o.find(" taken, ~0:00 left (at most 0:00)  answered\n"), std::string::npos) << o;
  EXPECT_NE(o.find("\nfound: 9600 baud, address 2 ("), std::string::npos) << o;
  EXPECT_EQ(o.find("scan:   9600 baud, address"), std::string::npos) << "no plain lines: " << o;
}

// A raw device server sets its line itself: scan tries addresses only, says whose rate it
// is, and a rate given here is told to go nowhere.
TEST(VxctlScanRaw, AddressesOnlyOnARawDeviceServer) {
  using nettest::FaultServer;
  using nettest::Peer;
  // An indicator at address 2 behind the server; every frame reaches it on one connection.
  const auto indicator = [](Peer& p) {
    for (int i = 0; i < 8; ++i) {
      const std::string f = p.frame(false, 900);  // the next frame comes within a read
      if (f.empty()) return;
      if (f.rfind("D02KW", 0) == 0) p.send("D02KW  ; +0001234 kg\r\n");
    }
  };
  const struct {
    std::vector<std::string> args;
    bool note;
  } cases[] = {
      {{"scan", "--ids", "1-3"}, false},
      {{"scan", "--rates", "19200,9600", "--ids", "1-3"}, true},
  };
  for (const auto& c : cases) {
    FaultServer server(indicator);
    std::vector<std::string> args = {"--device", server.url("tcp")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VxctlRun r = run_vxctl(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("the rate is the device server's own"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(" baud"), std::string::npos) << "no rate of ours: " << r.out;
    EXPECT_NE(r.out.find("found: the device server's rate, address 2 ("), std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("vxctl: note: " + server.url("tcp") + " is a raw device server"),
              c.note ? 0u : std::string::npos)
        << r.err;
  }
  // JSON: the rate is not ours to report.
  FaultServer server(indicator);
  const VxctlRun r = run_vxctl({"--device", server.url("tcp"), "--json", "scan", "--ids", "2-2"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto j = testjson::parse(r.out);
  EXPECT_TRUE(j["found"].boolean);
  EXPECT_EQ(j["rate"].kind, testjson::Value::Kind::kNull);
}

TEST(VxctlScanRaw, ARateGivenForARawDeviceServerGetsANote) {
  using nettest::FaultServer;
  using nettest::Peer;
  // A port number whose mapping names the server is the same server.
  const struct {
    bool by_port;
    std::vector<std::string> args;
    bool note;
  } cases[] = {
      {false, {"--rate", "115200", "weight"}, true},
      {true, {"--rate", "115200", "weight"}, true},
      {false, {"weight"}, false},
  };
  for (const auto& c : cases) {
    FaultServer server([](Peer& p) {
      if (!p.frame(false).empty()) p.send("D01KW  ; +0001234 kg\r\n");
    });
    const std::string url = server.url("tcp");
    setenv("VX_COM41", url.c_str(), 1);
    std::vector<std::string> args = {c.by_port ? "--port" : "--device", c.by_port ? "41" : url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const VxctlRun r = run_vxctl(args);
    unsetenv("VX_COM41");
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string note = "vxctl: note: " + (c.by_port ? "COM41 (" + url + ")" : url) +
                             " is a raw device server: its line runs at the rate set in the "
                             "device server, and --rate goes nowhere (name its RFC 2217 port "
                             "with rfc2217:// to set the rate from here)\n";
    EXPECT_EQ(r.err, c.note ? note : "");
  }
}

TEST(VxctlScanArgs, Refused) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"scan", "--ids", "0-5"}, "--ids 0-5 is not a range of addresses FIRST-LAST within 1..99"},
      {{"scan", "--ids", "5-100"},
       "--ids 5-100 is not a range of addresses FIRST-LAST within 1..99"},
      {{"scan", "--ids", "9-3"}, "--ids 9-3 is not a range of addresses FIRST-LAST within 1..99"},
      {{"scan", "--rates", "9600,"},
       "--rates 9600, is not a list of baud rates such as 9600,19200 (each 50..4000000)"},
      {{"weight", "--rates", "9600"}, "--rates applies to scan only"},
      {{"scan", "extra"}, "scan takes no arguments"},
  };
  for (const auto& c : cases) {
    const auto p = vxctl::parse_args(c.args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.message);
  }
}

}  // namespace
