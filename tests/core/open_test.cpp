// Names to ports: what each kind of name means, where a port number's mapping came from, and
// which backend the factory makes for it.
#include "serial/open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "serial/network_port.h"

namespace {

using vx::serial::NameKind;

// One row of the name table: what goes into resolve_name, and the fields expected in the Target
// that comes back.
struct NameCase {
  const char* name;
  const char* env;  // VX_COM5's value for this case, null for unset
  NameKind kind;
  NameKind opens;
  const char* device;
  // Says where a port number's device came from, either the variable's name or "the default"; it
  // is empty for names that are not numbers.
  const char* origin;
  const char* problem;  // a part of the words, for a bad name
};

// The default device counts from 0 while ports count from 1, so 5 gives /dev/ttyS4, and leading
// zeros as in "005" change nothing. A mapping that is itself a bad name still reports its device
// and origin, so the user can see which variable to correct.
const NameCase kNames[] = {
    {"/dev/ttyUSB0", nullptr, NameKind::kPath, NameKind::kPath, "/dev/ttyUSB0", "", ""},
    {"ttyS0", nullptr, NameKind::kPath, NameKind::kPath, "ttyS0", "", ""},
    {"5", nullptr, NameKind::kPort, NameKind::kPath, "/dev/ttyS4", "the default", ""},
    {"005", nullptr, NameKind::kPort, NameKind::kPath, "/dev/ttyS4", "the default", ""},
    {"5", "/dev/serial/by-id/usb-x", NameKind::kPort, NameKind::kPath, "/dev/serial/by-id/usb-x",
     "VX_COM5", ""},
    {"5", "rfc2217://10.0.0.9:4001", NameKind::kPort, NameKind::kRfc2217, "rfc2217://10.0.0.9:4001",
     "VX_COM5", ""},
    {"5", "tcp://[::1]:4002", NameKind::kPort, NameKind::kTcp, "tcp://[::1]:4002", "VX_COM5", ""},
    {"5", "tcp://host", NameKind::kBadName, NameKind::kBadName, "tcp://host", "VX_COM5",
     "VX_COM5 holds tcp://host, not a device server's name"},
    {"rfc2217://box.local:2217", nullptr, NameKind::kRfc2217, NameKind::kRfc2217,
     "rfc2217://box.local:2217", "", ""},
    {"TCP://[fe80::1%eth0]:4001", nullptr, NameKind::kTcp, NameKind::kTcp,
     "TCP://[fe80::1%eth0]:4001", "", ""},
    {"rfc2217://127.0.0.1:", nullptr, NameKind::kBadName, NameKind::kBadName, "", "",
     "not a device server's name: rfc2217://HOST:PORT or tcp://HOST:PORT"},
    {"tcp://::1:4001", nullptr, NameKind::kBadName, NameKind::kBadName, "", "",
     "not a device server's name"},
    {"rfc2217://h:70000", nullptr, NameKind::kBadName, NameKind::kBadName, "", "",
     "not a device server's name"},
    {"", nullptr, NameKind::kBadName, NameKind::kBadName, "", "", "no device named"},
    {"0", nullptr, NameKind::kBadName, NameKind::kBadName, "", "", "COM0 maps to no device"},
    // Not a number: a path, though no such file is likely.
    {"-3", nullptr, NameKind::kPath, NameKind::kPath, "-3", "", ""},
};

TEST(ResolveName, EachKindOfName) {
  for (const NameCase& c : kNames) {
    SCOPED_TRACE(std::string(c.name) + (c.env != nullptr ? std::string(" VX_COM5=") + c.env : ""));
    // The variable is set or removed for each row, so neither the caller's environment nor an
    // earlier row can decide the result.
    if (c.env != nullptr) {
      setenv("VX_COM5", c.env, 1);
    } else {
      unsetenv("VX_COM5");
    }
    const vx::serial::Target t = vx::serial::resolve_name(c.name);
    unsetenv("VX_COM5");
    // The name stays as it was typed: "005" is not shortened to "5", although both mean port 5.
    EXPECT_EQ(t.name, c.name);
    EXPECT_EQ(t.kind, c.kind);
    EXPECT_EQ(t.opens, c.opens);
    EXPECT_EQ(t.device, c.device);
    EXPECT_EQ(t.origin, c.origin);
    EXPECT_EQ(t.network(), c.opens == NameKind::kRfc2217 || c.opens == NameKind::kTcp);
    // With words given, a part of the problem is enough to match; without them the problem must be
    // exactly empty.
    if (*c.problem != '\0') {
      EXPECT_NE(t.problem.find(c.problem), std::string::npos) << t.problem;
    } else {
      EXPECT_EQ(t.problem, "");
    }
    if (c.kind == NameKind::kPort || (c.kind == NameKind::kBadName && c.env != nullptr)) {
      EXPECT_EQ(t.port, 5);
    }
  }
}

// One range for a port number, by number and by its text, whatever the environment maps: a
// variable for COM300 does not make 300 a port.
TEST(ResolvePort, OneRangeForNumberAndText) {
  struct Case {
    std::int32_t port;
    bool ok;
  };
  // Both edges are covered from both sides: 0 and 1, 255 and 256.
  const Case cases[] = {{-2, false},  {0, false},   {1, true},      {255, true},
                        {256, false}, {300, false}, {100000, false}};
  for (const Case& c : cases) {
    const std::string var = "VX_COM" + std::to_string(c.port);
    // The variable is set for the bad numbers too, so a refusal can only come from the range and
    // not from a lack of mapping.
    setenv(var.c_str(), "/dev/ttyUSB0", 1);
    const std::string text = std::to_string(c.port);
    // The same checks run on both ways in, by number and by text, so the two cannot drift apart in
    // range or in words.
    for (const vx::serial::Target& t :
         {vx::serial::resolve_port(c.port), vx::serial::resolve_name(text)}) {
      SCOPED_TRACE(text);
      if (c.ok) {
        EXPECT_EQ(t.kind, NameKind::kPort);
        EXPECT_EQ(t.device, "/dev/ttyUSB0");
        EXPECT_EQ(t.problem, "");
      } else if (c.port >= 0) {  // "-2" as text is a path
        EXPECT_EQ(t.kind, NameKind::kBadName);
        EXPECT_EQ(t.device, "");
        EXPECT_EQ(t.problem, "COM" + text + " maps to no device: a port number is 1..255");
      }
    }
    unsetenv(var.c_str());
  }
  // The table and the expected words spell out 255, so a changed limit has to be carried over to
  // both.
  EXPECT_EQ(vx::serial::kMaxPortNumber, 255);
}

TEST(ResolvePort, OutOfRangeAndEmptyMapping) {
  unsetenv("VX_COM0");
  EXPECT_EQ(vx::serial::resolve_port(-2).kind, NameKind::kBadName);
  EXPECT_EQ(vx::serial::resolve_port(-2).problem,
            "COM-2 maps to no device: a port number is 1..255");
  // An empty variable maps nothing: the default holds.
  setenv("VX_COM9", "", 1);
  const vx::serial::Target t = vx::serial::resolve_port(9);
  unsetenv("VX_COM9");
  EXPECT_EQ(t.device, "/dev/ttyS8");
  // The origin must not name VX_COM9 either, since the empty variable did not supply the device.
  EXPECT_EQ(t.origin, "the default");
  // A mapping too long for any device name is refused, not cut.
  setenv("VX_COM9", std::string(2000, 'x').c_str(), 1);
  // Compared whole: 9 is within the range, so the words must end here, without the "1..255" part
  // that out-of-range numbers get.
  EXPECT_EQ(vx::serial::resolve_port(9).problem, "COM9 maps to no device");
  unsetenv("VX_COM9");
}

TEST(MakePort, TheBackendThatOpensTheName) {
  struct Case {
    const char* name;
    bool made;
    bool network;
  };
  // The ports are only made here, never opened by the test, so the rows need neither a serial
  // device nor a listening server. The last two are bad names, for which the factory gives null.
  const Case cases[] = {
      {"/dev/ttyS0", true, false},
      {"rfc2217://127.0.0.1:1", true, true},
      {"tcp://127.0.0.1:1", true, true},
      {"tcp://127.0.0.1:", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto port = vx::serial::make_port(vx::serial::resolve_name(c.name));
    EXPECT_EQ(port != nullptr, c.made);
    // A null port would fail the SystemPort check below, because network is false in the rows that
    // make nothing.
    if (port == nullptr) continue;
    // Both casts are checked, so a port has to be of the expected backend and not of the other.
    EXPECT_EQ(dynamic_cast<vx::serial::NetworkPort*>(port.get()) != nullptr, c.network);
    EXPECT_EQ(dynamic_cast<vx::serial::SystemPort*>(port.get()) != nullptr, !c.network);
  }
}

}  // namespace
