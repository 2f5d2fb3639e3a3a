// doctor and ports in front of device servers of the test's own on 127.0.0.1: each step of
// doctor's check stops at the step that fails, with its fix; ports lists a device server by its
// URL and connects to it only when asked.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "tests/net/fault_server.h"
#include "tools/vxctl/app.h"
#include "tools/vxctl/doctor.h"

namespace {

using nettest::cmd;
using nettest::FaultServer;
using nettest::Peer;

// Answers each frame that comes within ms with reply.
void answer_frames(Peer& p, const std::string& reply, int ms) {
  for (std::string f; !(f = p.frame(false, ms)).empty();) p.send(reply);
}

struct Ran {
  int code;
  std::string out;
};

Ran run(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = vxctl::vxctl_main(args, out, err, false);
  return {code, out.str() + err.str()};
}

const char kReply[] = "D01KW  ;   +12.50 kg\r\n";

TEST(DoctorDeviceServer, EachStepWithItsFix) {
  FaultServer refuses([](Peer& p) {
    serve_opening(p, nettest::Answer::kRefuseComPort);
    p.take(500);
  });
  // As ser2net 4.3 says it for a missing device.
  FaultServer says([](Peer& p) {
    using namespace nettest;
    p.send(cmd(WILL, kSga) + cmd(DO, kSga) + cmd(DO, kBinary) + cmd(DO, kComPort) +
           "Device open failure: Value or file not found\r\n");
    p.close();
  });
  FaultServer answers([](Peer& p) { answer_frames(p, kReply, 2000); });
  FaultServer silent([](Peer& p) { p.take(2000); });
  FaultServer refused(nullptr);
  const std::string nowhere = refused.url("rfc2217");
  const struct {
    std::string url;
    int code;
    std::vector<std::string> lines;  // in order, each the start of a line
  } cases[] = {
      {"rfc2217://no-such-host.invalid:4001",
       vxctl::kDoctorErrors,
       {"error   no-such-host.invalid is unknown or cannot be reached from here",
        "        fix: check the name (getent hosts no-such-host.invalid)"}},
      {nowhere,
       vxctl::kDoctorErrors,
       {"ok      127.0.0.1 resolves", "error   nothing accepts connections at 127.0.0.1:",
        "        fix: start the device server (systemctl status ser2net)"}},
      {refuses.url("rfc2217"),
       vxctl::kDoctorErrors,
       {"ok      127.0.0.1 resolves", "ok      127.0.0.1:",
        "error   the device server refused the Com Port Control option (RFC 2217)",
        "        fix: name its raw port with " + refuses.url("tcp")}},
      {says.url("rfc2217"),
       vxctl::kDoctorErrors,
       {"ok      127.0.0.1 resolves", "ok      127.0.0.1:",
        "error   the device server answered \"Device open failure: Value or file not found\" "
        "and hung up",
        "        fix: check the device server's serial device"}},
      {answers.url("tcp"),
       0,
       {"ok      127.0.0.1 resolves", "ok      127.0.0.1:", "ok      tcp:// is a raw connection",
        "ok      the indicator at address 1 answered: D01KW  ;   +12.50 kg"}},
      {silent.url("tcp"),
       vxctl::kDoctorErrors,
       {"ok      tcp:// is a raw connection",
        "error   no reply or a reply of the wrong length from the indicator at address 1",
        "        fix: vxctl --device " + silent.url("tcp") + " scan finds the address"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Ran r = run({"--device", c.url, "doctor"});
    EXPECT_EQ(r.code, c.code) << r.out;
    // Each line in order, each the start of a line of the output.
    const std::string text = "\n" + r.out;
    std::size_t from = 0;
    for (const std::string& want : c.lines) {
      const std::size_t at = text.find("\n" + want, from);
      EXPECT_NE(at, std::string::npos) << "missing, in order: " << want << "\n" << r.out;
      if (at != std::string::npos) from = at + 1;
    }
  }
}

TEST(PortsDeviceServer, ListedByItsUrlAndReachedOnlyWhenAsked) {
  std::atomic<int> accepted{0};
  FaultServer answers([&](Peer& p) {
    ++accepted;
    p.take(300);
  });
  const std::string url = answers.url("rfc2217");
  // Mapped to a port number: a device server, not a missing file.
  setenv("VX_COM7", url.c_str(), 1);
  Ran r = run({"ports"});
  unsetenv("VX_COM7");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find(url + "  device server  server    COM7\n    from VX_COM7=" + url),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("No such file"), std::string::npos) << r.out;
  EXPECT_EQ(accepted.load(), 0) << "listed without a connection";

  // Named on the command line: that one alone; --probe connects and negotiates.
  const std::string raw = answers.url("tcp");
  r = run({"--device", raw, "ports", "--probe"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1).rfind(raw + "  free ", 0), 0u) << r.out;
  for (int i = 0; i < 100 && accepted.load() == 0; ++i) usleep(10000);
  EXPECT_EQ(accepted.load(), 1);
  FaultServer refused(nullptr);
  const std::string nowhere = refused.url("tcp");
  r = run({"--device", nowhere, "ports", "--probe", "--json"});
  EXPECT_NE(r.out.find("\"state\":\"no device\",\"error\":\"cannot open " + nowhere +
                       ": connection refused"),
            std::string::npos)
      << r.out;
  r = run({"weight", "--probe"});
  EXPECT_NE(r.out.find("--probe applies to ports only"), std::string::npos) << r.out;
}

}  // namespace
