// The network backend against an in-process fault server: device names, the opening of RFC
// 2217, 0xFF in data, and a table of faults run through CVX with the result codes and bounds
// of a serial line. Timing checks keep generous margins.
#include "serial/network_port.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "connection/result_codes.h"
#include "fault_server.h"
#include "serial/network_telnet.h"
#include "test_util.h"

namespace {

using namespace nettest;
using vx::serial::Endpoint;
using vx::serial::NetworkPort;

const std::string kWeight = "D01KW  ; +0001234 kg\r\n";  // 22 bytes

// The data as the server puts it on the wire for the scheme.
std::string wire(bool telnet, const std::string& data) {
  // None of kWeight's bytes is 0xFF, so it looks the same on both schemes; the rows with 0xFF in
  // the data are where this matters.
  return telnet ? doubled(data) : data;
}

TEST(NetworkName, ParsesTheTwoSchemes) {
  struct Case {
    const char* name;
    bool ok;
    bool telnet;
    const char* host;
    const char* port;
  };
  // The accepted names pin the edges: ports 1 and 65535, a scheme in capitals, and an IPv6 host
  // whose brackets come off while its zone stays. Among the refused are ports 0 and 65536, and an
  // IPv6 address without brackets, where the colon before the port cannot be told from the
  // address's own.
  const Case cases[] = {
      {"tcp://127.0.0.1:4001", true, false, "127.0.0.1", "4001"},
      {"rfc2217://ds-7.plant.example:2217", true, true, "ds-7.plant.example", "2217"},
      {"RFC2217://[::1]:65535", true, true, "::1", "65535"},
      {"tcp://[fe80::1%eth0]:1", true, false, "fe80::1%eth0", "1"},
      {"tcp://localhost:0", false, false, "", ""},
      {"tcp://localhost:65536", false, false, "", ""},
      {"tcp://localhost:123456", false, false, "", ""},
      {"tcp://localhost", false, false, "", ""},
      {"tcp://localhost:", false, false, "", ""},
      {"tcp://:4001", false, false, "", ""},
      {"tcp://::1:4001", false, false, "", ""},
      {"tcp://[::1:4001", false, false, "", ""},
      {"tcp://host:4001/", false, false, "", ""},
      {"tcp://user@host:4001", false, false, "", ""},
      {"rfc2217://host:40x1", false, false, "", ""},
      {"telnet://host:23", false, false, "", ""},
      {"/dev/ttyS0", false, false, "", ""},
  };
  for (const Case& c : cases) {
    Endpoint ep;
    EXPECT_EQ(vx::serial::parse_endpoint(c.name, &ep), c.ok) << c.name;
    // A refused name promises nothing about the endpoint's fields, so they are not looked at.
    if (!c.ok) continue;
    EXPECT_EQ(ep.telnet, c.telnet) << c.name;
    EXPECT_STREQ(ep.host, c.host) << c.name;
    EXPECT_STREQ(ep.port, c.port) << c.name;
  }
  EXPECT_TRUE(vx::serial::is_network_device("tcp://"));
  EXPECT_FALSE(vx::serial::is_network_device("/dev/tcp://x"));
}

TEST(NetworkName, AMalformedNameFailsAtOnceWithEinval) {
  NetworkPort port;
  const auto start = Clock::now();
  EXPECT_EQ(port.open("rfc2217://host-without-port", 9600), -1);
  EXPECT_EQ(port.error(), EINVAL);
  EXPECT_FALSE(port.is_open());
  // Too short for a name lookup or a connect to have been waited for: the name is refused before
  // the network is used.
  EXPECT_LT(ms_since(start), 50);
}

// The decoder keeps its state between calls: any split of the wire bytes decodes alike.
TEST(TelnetSession, DecodesAlikeAtEverySplit) {
  namespace tn = vx::serial::telnet;
  // Data mixed with each kind of Telnet sequence: doubled 0xFF, option commands, a bare command
  // and subnegotiations. The data left over is ab, 0xFF, cd, two 0xFF and e.
  const std::string input = "ab" + doubled("\xff") + cmd(WILL, kEcho) + "c" + bytes({IAC, NOP}) +
                            sub(107, "\x30") + sub(101, doubled("\x00\x00\xff\xff")) + "d" +
                            cmd(DO, kTermType) + doubled("\xff\xff") + "e";
  // Decodes the whole input through one new session, at most chunk bytes a call. It moves on by
  // the count take() returns, so bytes not consumed are offered again. The input is shorter than
  // buf, so the output never runs out of room.
  const auto run = [&](std::size_t chunk) {
    tn::Session s;
    tn::Outbox out;
    std::string data;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t n = std::min(chunk, input.size() - at);
      std::uint8_t buf[64];
      std::size_t got = 0;
      at += s.take(reinterpret_cast<const std::uint8_t*>(input.data()) + at, n, buf, sizeof buf,
                   &got, out);
      data.append(reinterpret_cast<char*>(buf), got);
    }
    return std::make_pair(data, std::string(reinterpret_cast<char*>(out.bytes), out.size));
  };
  const auto whole = run(input.size());
  // The literal is broken after \xff because a hex escape takes in every hex digit that follows,
  // and c and d are hex digits.
  EXPECT_EQ(whole.first,
            "ab\xff"
            "cd\xff\xff"
            "e");
  // The offer of ECHO and the demand for TERMINAL-TYPE are each refused once; the NOP and the
  // subnegotiations get no answer.
  EXPECT_EQ(whole.second, cmd(DONT, kEcho) + cmd(WONT, kTermType));
  // A chunk of 1 cuts every sequence at each of its bytes; the larger ones move the cuts around.
  // Both the data and the answers must match the uncut run.
  for (std::size_t chunk = 1; chunk < 8; ++chunk) EXPECT_EQ(run(chunk), whole) << chunk;
}

// The opening as the server sees it, for rates whose bytes include 0xFF.
TEST(NetworkOpen, AsksForTheOptionsAndSetsTheLine) {
  // 65535 is 00 00 FF FF in four bytes, so both FF must be doubled inside the subnegotiation; 9600
  // is 00 00 25 80 and needs no doubling.
  for (const std::int32_t rate : {9600, 115200, 65535}) {
    // Written on the server's thread. The inner scope ends with the server's destructor, which
    // joins that thread, so reading it afterwards is no race.
    std::string seen;
    {
      FaultServer server([&](Peer& peer) {
        // The server's own offers, as ser2net makes them, and some we never asked for.
        peer.send(cmd(WILL, kSga) + cmd(DO, kSga) + cmd(WILL, kEcho) + cmd(DO, kBinary) +
                  cmd(DO, kComPort) + cmd(DO, kTermType) + cmd(WILL, kComPort));
        // SET-CONTROL goes unanswered here, and the open must succeed all the same.
        serve_opening(peer, Answer::kNoModemAck);
        peer.take(50);
        seen = peer.all();
      });
      NetworkPort port;
      const auto start = Clock::now();
      ASSERT_EQ(port.open(server.url("rfc2217").c_str(), rate), 0) << rate;
      EXPECT_LT(ms_since(start), 500);
      EXPECT_EQ(port.last_open().line_rate, rate);  // as the server's reply gave it
      // Holds the port open past the script's take(50), so that an answer sent late would still be
      // seen and counted.
      sleep_ms(150);
    }
    const Parsed p = parse(seen);
    // Gives how often the pair was sent, not just whether, so a repeated answer fails the checks
    // below.
    const auto has = [&](unsigned char verb, unsigned char option) {
      int n = 0;
      for (const auto& o : p.options) n += o.first == verb && o.second == option;
      return n;
    };
    // Each asked once, whoever asked first: no answer to an answer.
    EXPECT_EQ(has(WILL, kBinary), 1);
    EXPECT_EQ(has(DO, kBinary), 1);
    EXPECT_EQ(has(WILL, kSga), 1);
    EXPECT_EQ(has(DO, kSga), 1);
    EXPECT_EQ(has(WILL, kComPort), 1);
    // Offers and demands we did not ask for are refused.
    EXPECT_EQ(has(DONT, kEcho), 1);
    EXPECT_EQ(has(WONT, kTermType), 1);
    // COM-PORT-OPTION runs one way: the client itself says WILL for it, and refuses the server's
    // own WILL.
    EXPECT_EQ(has(DONT, kComPort), 1);
    // RFC 2217 sends the rate as four bytes, highest first: 115200 becomes 00 01 C2 00.
    const std::string baud =
        bytes({(rate >> 24) & 0xFF, (rate >> 16) & 0xFF, (rate >> 8) & 0xFF, rate & 0xFF});
    // Rate, 8 data bits, no parity, 1 stop bit, no flow control, then a purge of both buffers. The
    // comparison fixes the order as well; the purge has to come last because serve_opening takes
    // it as the end of the opening.
    const std::vector<std::string> expected = {
        bytes({kComPort, 1}) + baud, bytes({kComPort, 2, 8}), bytes({kComPort, 3, 1}),
        bytes({kComPort, 4, 1}),     bytes({kComPort, 5, 1}), bytes({kComPort, 12, 3})};
    EXPECT_EQ(p.subs, expected) << rate;
    EXPECT_EQ(p.data, "") << rate;
  }
}

// Writes: 0xFF doubled under Telnet, as it is on raw TCP.
TEST(NetworkWrite, DoublesIacOnlyUnderTelnet) {
  for (const bool telnet : {false, true}) {
    std::string seen;
    {
      FaultServer server([&](Peer& peer) {
        if (telnet) serve_opening(peer, Answer::kAll);
        // Marks where the opening ends on the wire, so that seen holds the written bytes alone. On
        // raw TCP there is no opening to skip.
        const std::size_t before = peer.all().size();
        peer.take(200);
        seen = peer.all().substr(before);
      });
      NetworkPort port;
      ASSERT_EQ(port.open(server.url(telnet ? "rfc2217" : "tcp").c_str(), 9600), 0);
      // A single 0xFF between letters and two in a row at the end: five bytes, which Telnet turns
      // into eight on the wire.
      const std::uint8_t data[] = {'A', 0xFF, 'B', 0xFF, 0xFF};
      EXPECT_TRUE(port.write(data, sizeof data));
      // Longer than the 200 ms of quiet that the script waits for, so the port stays open until
      // the bytes have been collected.
      sleep_ms(300);
    }
    EXPECT_EQ(seen, telnet ? std::string("A\xff\xff"
                                         "B\xff\xff\xff\xff")
                           : std::string("A\xff"
                                         "B\xff\xff"));
  }
}

TEST(NetworkOpen, ReachesAnIpv6Address) {
  FaultServer server(
      [](Peer& peer) {
        // Waits for the command's line feed before replying, so the reading cannot arrive ahead of
        // the request.
        peer.frame(false);
        peer.send(kWeight);
      },
      true);
  OpenedByName line;
  CVX& vx = line.vx;
  // The name is built by hand because the server's url() gives the IPv4 address.
  ASSERT_EQ(line.open("tcp://[::1]:" + std::to_string(server.port()), 9600), vx::kOk);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  EXPECT_EQ(read_str(vx), kWeight);
}

// Why an open failed, as CVX reports it for the network port; errno carries the same. A
// connection lost while negotiating also says how it went.
TEST(NetworkOpen, ReportsTheCauseOfAFailure) {
  using vx::serial::LossCause;
  using vx::serial::OpenCause;
  // Without a script the server binds a port but does not listen on it, so a connect is refused.
  FaultServer refused(nullptr);
  // Reads what the client sends and never answers, so the negotiation has to end by its own
  // time-out.
  FaultServer silent([](Peer& p) { p.take(3000); });
  FaultServer raw([](Peer& p) { p.take(300); });
  FaultServer no_com_port([](Peer& p) { serve_opening(p, Answer::kRefuseComPort); });
  FaultServer closes([](Peer& p) {
    // The opening is read before the close: closing a socket with unread bytes makes TCP send a
    // reset, and this row would then look like the next one.
    p.take(20);
    p.close();
  });
  FaultServer resets([](Peer& p) {
    p.take(20);
    p.reset();
  });
  // As ser2net 4.3 gives it for a missing device and for one another program holds.
  const auto says = [](const char* words) {
    // Makes a script that sends a server's usual options, then the words as plain text, then
    // closes. The client's opening is left unread, so the close may reach it as a reset; that is
    // why these rows give -1 for the error.
    return [words](Peer& p) {
      p.send(cmd(WILL, kSga) + cmd(DO, kSga) + cmd(DO, kBinary) + cmd(DO, kComPort) + words +
             "\r\n");
      p.close();
    };
  };
  FaultServer missing(says("Device open failure: Value or file not found"));
  FaultServer in_use(says("Device open failure: Object was already in use"));
  // The words go to a terminal: a control sequence in them arrives defused.
  FaultServer hostile(says("Device open failure: \x1b]0;owned\x07"));
  struct Case {
    std::string device;
    OpenCause cause;
    int os_code;  // -1: a failure, whichever error the close gave
    LossCause loss = LossCause::kNone;
    const char* text = "";
  };
  const Case cases[] = {
      {"rfc2217://no-port-here", OpenCause::kNoDevice, EINVAL},
      {refused.url("tcp"), OpenCause::kNoDevice, ECONNREFUSED},
      {silent.url("rfc2217"), OpenCause::kConfig, EPROTO},
      {raw.url("tcp"), OpenCause::kNone, 0},
      {no_com_port.url("rfc2217"), OpenCause::kConfig, EOPNOTSUPP},
      // An orderly close is no reset.
      {closes.url("rfc2217"), OpenCause::kOther, EPIPE, LossCause::kClosed},
      {resets.url("rfc2217"), OpenCause::kOther, ECONNRESET, LossCause::kReset},
      {missing.url("rfc2217"), OpenCause::kNoDevice, -1, LossCause::kServerText,
       "Device open failure: Value or file not found"},
      {in_use.url("rfc2217"), OpenCause::kHeld, -1, LossCause::kServerText,
       "Device open failure: Object was already in use"},
      {hostile.url("rfc2217"), OpenCause::kOther, -1, LossCause::kServerText,
       "Device open failure: ?]0;owned?"},
  };
  // A new port and CVX for each row, so the causes read below belong to this open and not to the
  // one before.
  for (const Case& c : cases) {
    NetworkPort port;
    CVX vx;
    vx.attach_port(&port);
    // Cleared first, so the value checked below was set by this open.
    errno = 0;
    // An os_code of 0 marks the row that opens; -1 counts as a failure like the positive codes.
    EXPECT_EQ(vx.OpenDevice(c.device.c_str(), 9600), c.os_code == 0 ? vx::kOk : vx::kPortFailed)
        << c.device;
    EXPECT_EQ(vx.LastOpen().cause, c.cause) << c.device;
    if (c.os_code >= 0) {
      EXPECT_EQ(vx.LastOpen().os_code, c.os_code) << c.device;
    }
    // The row that succeeds is left out, as a successful call need not leave errno alone.
    if (c.os_code > 0) {
      EXPECT_EQ(errno, c.os_code) << c.device;
    }
    EXPECT_EQ(vx.LastOpen().line_rate, 0) << c.device;  // raw TCP cannot tell
    EXPECT_EQ(vx.LastLoss().cause, c.loss) << c.device;
    EXPECT_STREQ(vx.LastLoss().text, c.text) << c.device;
  }
}

// A port number mapped to a device server reaches it through Open, as a device path does.
TEST(NetworkOpen, PortNumberMappedToADeviceServer) {
  FaultServer server([](Peer& peer) {
    serve_opening(peer, Answer::kNoModemAck);
    peer.frame(true);
    peer.send(doubled(kWeight));
  });
  // Must be set before the open, which is given nothing but "77". It is unset at the end so that
  // later tests in the same process do not find it.
  setenv("VX_COM77", server.url("rfc2217").c_str(), 1);
  OpenedByName line;
  CVX& vx = line.vx;
  EXPECT_EQ(line.open("77", 19200), vx::kOk);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  EXPECT_EQ(weight_str(vx), kWeight);
  unsetenv("VX_COM77");
}

// ---- The tables of faults, each through CVX on one or both schemes.

using vx::serial::LossCause;

// What a connect meets: a server that accepts and plays the row's script, a port nobody listens
// on, or a full queue that leaves the connect hanging.
enum class Listener { kScript, kRefused, kFullBacklog };

struct Step {
  const char* what;  // "KW" or "pause"
  vx::Result expect;
  // For "pause" this is how long to sleep, and the other two values are ignored; for a command it
  // is the shortest time the call may take.
  int min_ms;
  int max_ms;
};

// How the line was lost after the steps, as LastLoss gives it.
struct Loss {
  // The cause is compared in every row, so a row that gives no Loss states that none was reported.
  LossCause cause = LossCause::kNone;
  int after = -1;         // the bytes the failing read had; -1: not checked
  const char* text = "";  // kServerText: the server's words
};

struct FaultCase {
  std::string name;
  const char* schemes;  // "tcp", "rfc2217" or "both"
  Listener listener;
  // Told which scheme is in use, so one script can serve both. It is null where the listener never
  // accepts a connection.
  std::function<void(Peer&, bool telnet)> script;
  vx::Result open;
  int open_min_ms;
  int open_max_ms;
  // May be empty: the row then checks the open, the loss and the close.
  std::vector<Step> steps;
  std::string read_log = {};  // the reading every accepted step must give; checked when set
  Loss loss = {};
};

// The usual opening of the scheme, then the frame.
bool opened(Peer& peer, bool telnet) {
  // Raw TCP has no negotiation, so there the connection counts as opened at once.
  return !telnet || serve_opening(peer, Answer::kNoModemAck);
}

// The opening and the frame, then the rest of the script.
std::function<void(Peer&, bool)> after_frame(std::function<void(Peer&, bool)> rest) {
  // The command's line feed is awaited before the rest plays, so a row's reply or fault falls
  // while the client is reading. If the opening did not finish, the rest is skipped and the client
  // runs into its own time-outs.
  return [rest](Peer& p, bool t) {
    if (!opened(p, t)) return;
    p.frame(t);
    rest(p, t);
  };
}

// Ten bytes, "D01KW  ; +", so the cut falls between the sign and the digits and neither part is a
// whole reading.
const std::string kPartOfReply = kWeight.substr(0, 10);
const std::string kRestOfReply = kWeight.substr(10);
const Step kWeightOk{"KW", vx::kOk, 0, 300};
// A line known to be lost has to fail at the write, with no time spent waiting for a reply; 50 ms
// is margin for a slow machine.
const Step kGoneAtOnce{"KW", vx::kWriteFailed, 0, 50};
const Step kNoReply{"KW", vx::kBadReply, 600, 800};  // the read's whole 620 ms

std::vector<FaultCase> fault_cases() {
  std::vector<FaultCase> cases = {
      {"connection refused",
       "both",
       Listener::kRefused,
       nullptr,
       vx::kPortFailed,
       0,
       500,
       {kGoneAtOnce}},
      {"host never answers: bounded connect",
       "both",
       Listener::kFullBacklog,
       nullptr,
       vx::kPortFailed,
       1800,
       3000,
       {kGoneAtOnce}},
      {"reset after 10 reply bytes",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool t) {
         p.send(wire(t, kPartOfReply));
         // Gives the client time to read the 10 bytes. A reset can discard data still waiting in
         // the receive buffer, and the loss is expected to be reported after 10.
         sleep_ms(5);
         p.reset();
       }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}, kGoneAtOnce, kGoneAtOnce},
       {},
       {LossCause::kReset, 10}},
      {"reset with no reply",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool) { p.reset(); }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}, kGoneAtOnce},
       {},
       {LossCause::kReset, 0}},
      {"close right after the frame",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool) { p.close(); }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}, kGoneAtOnce},
       {},
       {LossCause::kClosed, 0}},
      {"server closes between commands",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool t) {
         p.send(wire(t, kWeight));
         // Longer than the 20 ms gap that ends a read, so the close falls into the row's 150 ms
         // pause with no command running. The next command has to find the loss by itself.
         sleep_ms(30);
         p.close();
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk, {"pause", 0, 150, 0}, kGoneAtOnce, kGoneAtOnce},
       kWeight,
       {LossCause::kClosed}},
      {"reply split, gap under 20 ms",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool t) {
         p.send(wire(t, kPartOfReply));
         // Under the 20 ms gap, so both parts belong to one read and make one reading.
         sleep_ms(8);
         p.send(wire(t, kRestOfReply));
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk},
       kWeight},
      {"reply split, gap over 20 ms",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool t) {
         p.send(wire(t, kPartOfReply));
         // Over the 20 ms gap: the read ends with the first 10 bytes and the command fails. That
         // gap is also the least time the step may take.
         sleep_ms(45);
         p.send(wire(t, kRestOfReply));
       }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 20, 300}}},
      {"server never completes the negotiation",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) { p.take(3000); },
       vx::kPortFailed,
       1800,
       3000,
       // The connection stays held, as a port's handle does after a failed setting.
       {kNoReply}},
      {"server agrees to the options but acknowledges no setting",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         p.take(50);
         // Agrees to the options in both directions but leaves every setting without its reply, so
         // the open must stop at the second stage of the negotiation.
         p.send(cmd(DO, kBinary) + cmd(WILL, kBinary) + cmd(DO, kSga) + cmd(WILL, kSga) +
                cmd(DO, kComPort));
         // Goes on reading without an answer for longer than the open may take, so it is the
         // client that gives up.
         p.take(3000);
       },
       vx::kPortFailed,
       1800,
       3000,
       {}},
      {"COM-PORT-OPTION refused: the rate cannot reach the line",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) { serve_opening(p, Answer::kRefuseComPort); },
       vx::kPortFailed,
       0,
       500,
       {}},
      {"the device server's words while negotiating, then a close",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         // The words arrive as plain data among the option commands, with the close right behind
         // them. The loss must be reported with the words and not merely as a close.
         p.send(cmd(WILL, kSga) + cmd(DO, kComPort) + "Port's device already in use\r\n");
         p.close();
       },
       vx::kPortFailed,
       0,
       500,
       {kGoneAtOnce},
       {},
       {LossCause::kServerText, -1, "Port's device already in use"}},
      {"the device server's words after connecting, then a close",
       "tcp",
       Listener::kScript,
       [](Peer& p, bool) {
         sleep_ms(200);  // after the open, as a server that tried its device first
         p.send("Device open failure: Value or file not found\r\n");
         p.close();
       },
       vx::kOk,
       0,
       150,
       {{"pause", 0, 400, 0}, kGoneAtOnce, kGoneAtOnce},
       {},
       {LossCause::kServerText, -1, "Device open failure: Value or file not found"}},
      {"the device server's words in place of the reply, no close",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         // Longer than the read: the words are known from their start.
         p.send("Device open failure: Object was already in use\r\n");
       }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}, kGoneAtOnce},
       {},
       {LossCause::kServerText, -1, "Device open failure: Object was already in use"}},
      {"a reply that merely starts like the server's words is a reply",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool) { p.send("Device open\r\n"); }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}, {"KW", vx::kBadReply, 600, 800}},
       {}},
  };
  // A whole reply, then the close: the reply is read, the line counts as lost.
  for (const int ms : {0, 5, 15}) {
    // All three delays are under the 20 ms gap, so the close comes while the read may still be
    // waiting for more bytes. The reading must still be accepted, and the loss reported after its
    // 22 bytes. The delay goes into the name because test names have to differ.
    cases.push_back({"server closes " + std::to_string(ms) + " ms after a whole reply",
                     "both",
                     Listener::kScript,
                     after_frame([ms](Peer& p, bool t) {
                       p.send(wire(t, kWeight));
                       if (ms > 0) sleep_ms(ms);
                       p.close();
                     }),
                     vx::kOk,
                     0,
                     500,
                     {kWeightOk, kGoneAtOnce},
                     kWeight,
                     {LossCause::kClosed, 22}});
  }
  return cases;
}

// Device servers that misbehave. Each ends within the line's bounds with the right reading
// or a failure; none gives a wrong reading as a success.
std::vector<FaultCase> hostile_cases() {
  // Holds no line feed and no 0xFF, so it is plain data on both schemes and never completes a
  // reply. The scripts capture copies, since they outlive this function.
  const std::string flood(65536, 'x');
  return {
      {"refuses BINARY and SUPPRESS-GO-AHEAD, takes COM-PORT-OPTION",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         const auto start = Clock::now();
         // parse() goes over everything received on each round; done keeps an option command from
         // being answered twice.
         std::size_t done = 0;
         while (ms_since(start) < 1500) {
           p.take(5);
           const Parsed got = parse(p.all());
           for (; done < got.options.size(); ++done) {
             const auto [verb, option] = got.options[done];
             // The one option agreed to: without it no setting could reach the line, and the open
             // would have to fail.
             if (option == kComPort) p.send(cmd(DO, kComPort));
             if (option != kComPort && verb == WILL) p.send(cmd(DONT, option));
             if (option != kComPort && verb == DO) p.send(cmd(WONT, option));
           }
           for (const std::string& s : got.subs) {
             // 12 is the purge, the last setting of the opening. Once it is there, all the others
             // are too, and they are acknowledged together in the order they came.
             if (s.size() >= 2 && static_cast<unsigned char>(s[1]) == 12) {
               for (const std::string& each : got.subs) {
                 // RFC 2217 numbers a server's reply as the command plus 100: the rate setting 1
                 // is answered by 101, the purge 12 by 112.
                 p.send(sub(static_cast<unsigned char>(each[1] + 100), each.substr(2)));
               }
               p.frame(true);
               p.send(kWeight);
               return;
             }
           }
         }
       },
       vx::kOk,
       0,
       500,
       {kWeightOk},
       kWeight},
      {"silence after the frame",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool) { p.take(1000); }),
       vx::kOk,
       0,
       500,
       {kNoReply}},
      {"an endless subnegotiation while negotiating",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         p.send(bytes({IAC, SB, kComPort, 106}));
         // The subnegotiation is never ended by IAC SE. 250 rounds of 10 ms make 2.5 s, so bytes
         // are still arriving when the open's own time runs out; they must not prolong it.
         for (int i = 0; i < 250; ++i) {
           p.send(std::string(64, 'z'));
           sleep_ms(10);
         }
       },
       vx::kPortFailed,
       1800,
       3000,
       {}},
      {"an endless subnegotiation in place of the reply",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         p.send(bytes({IAC, SB, kComPort, 106}));
         // About a second of bytes, well past the read's 620 ms. They belong to the open
         // subnegotiation and not to the data, so the command must end as if nothing had come.
         for (int i = 0; i < 100; ++i) {
           p.send(std::string(64, 'z'));
           sleep_ms(10);
         }
       }),
       vx::kOk,
       0,
       500,
       {kNoReply}},
      {"a negotiation loop: every option turned on and off again",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         // Each round waits for at least 10 ms of quiet, so the loop lasts about 2 s or more while
         // connected. No setting is ever acknowledged, so answering the options again and again
         // must not keep the open alive.
         for (int i = 0; i < 200; ++i) {
           p.send(cmd(WILL, kBinary) + cmd(WONT, kBinary) + cmd(DO, kSga) + cmd(DONT, kSga) +
                  cmd(WILL, kEcho) + cmd(DO, kTermType));
           p.take(10);
         }
       },
       vx::kPortFailed,
       1800,
       3000,
       {}},
      {"notifications in the middle of a reply, split across segments",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         // Two notifications of 7 bytes each, cut after bytes 4 and 9. The first cut falls just
         // before a value, the second between IAC SB and the option, so the decoder has to carry
         // its state across reads.
         const std::string note = sub(107, "\x30") + sub(106, "\x60");
         p.send(kWeight.substr(0, 8) + note.substr(0, 4));
         sleep_ms(5);
         p.send(note.substr(4, 5));
         // The two pauses add up to 10 ms between the reply's data bytes, still under the 20 ms
         // gap.
         sleep_ms(5);
         p.send(note.substr(9) + kWeight.substr(8));
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk},
       kWeight},
      {"notifications and commands in the middle of a reply",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         // All in one segment: the client has to take out the commands and refuse ECHO in
         // mid-read, with the reply on either side joined without a loss.
         p.send(kWeight.substr(0, 8) + bytes({IAC, NOP}) + sub(107, "\x30") + cmd(WILL, kEcho) +
                sub(106, "\x60") + kWeight.substr(8));
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk},
       kWeight},
      {"0xFF bytes in data",
       "both",
       Listener::kScript,
       after_frame([](Peer& p, bool t) {
         // On rfc2217 wire() doubles each 0xFF and the client must undo it; on tcp the bytes pass
         // as they are. The literal is broken before the digits because the hex escape would
         // otherwise take them in.
         p.send(wire(t,
                     "D01KW  \xff \xff"
                     "0001234 kg\r\n"));
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk},
       "D01KW  \xff \xff"
       "0001234 kg\r\n"},
      {"IAC doubled and split across segments",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         // The segment ends on the first half of a doubled 0xFF. The decoder must remember it for
         // 8 ms and then give one 0xFF, neither two nor a command.
         p.send("D01KW  \xff");
         sleep_ms(8);
         p.send(
             "\xff"
             " +0001234 kg\r\n");
       }),
       vx::kOk,
       0,
       500,
       {kWeightOk},
       "D01KW  \xff +0001234 kg\r\n"},
      {"data before the negotiation is stale and dropped",
       "rfc2217",
       Listener::kScript,
       [](Peer& p, bool) {
         // A well-formed reading with another weight, sent before the opening. Were it kept, the
         // first command would accept it as its own reply.
         p.send("D01KW  ; +9999999 kg\r\n");
         if (!serve_opening(p, Answer::kNoModemAck)) return;
         p.frame(true);
         p.send(kWeight);
       },
       vx::kOk,
       0,
       500,
       {kWeightOk},
       kWeight},
      {"Telnet commands do not extend a gap",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         p.send(kPartOfReply);
         // Three pauses of 12 ms: each is under the 20 ms gap, but the data bytes are 36 ms apart.
         // The read must measure from the last data byte, so the rest comes too late.
         for (int i = 0; i < 3; ++i) {
           sleep_ms(12);
           p.send(bytes({IAC, NOP}));
         }
         p.send(kRestOfReply);
       }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 20, 300}}},
      {"a Telnet command does not start a read's gap",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         p.send(sub(107, "\x30"));
         // The notification comes 100 ms before any data. Had it started the 20 ms gap, the read
         // would have ended empty; 90 ms is therefore the least this step may take.
         sleep_ms(100);
         p.send(kWeight);
       }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kOk, 90, 400}},
       kWeight},
      {"Telnet commands alone end a read at its total time-out",
       "rfc2217",
       Listener::kScript,
       after_frame([](Peer& p, bool) {
         // A NOP every 10 ms for a second. They carry no data, so the read must still end after
         // its 620 ms.
         for (int i = 0; i < 100; ++i) {
           p.send(bytes({IAC, NOP}));
           sleep_ms(10);
         }
       }),
       vx::kOk,
       0,
       500,
       {kNoReply}},
      {"a 64 KB flood in place of the reply",
       "both",
       Listener::kScript,
       after_frame([flood](Peer& p, bool) { p.send(flood); }),
       vx::kOk,
       0,
       500,
       {{"KW", vx::kBadReply, 0, 300}}},
      {"a 64 KB flood while negotiating",
       "rfc2217",
       Listener::kScript,
       [flood](Peer& p, bool) {
         // The flood stands ahead of the server's answers on the wire, so the client must read and
         // drop all of it before it can see them; hence the longer limit of 1 s on the open.
         p.send(flood);
         if (!serve_opening(p, Answer::kNoModemAck)) return;
         p.frame(true);
         p.send(kWeight);
       },
       vx::kOk,
       0,
       1000,
       {kWeightOk},
       kWeight},
  };
}

// Names a row by its table and index. The table is built anew at each use, so cases() must give
// the same rows in the same order every time.
struct FaultRun {
  std::vector<FaultCase> (*cases)();
  std::size_t index;
  bool telnet;
};

std::vector<FaultRun> runs_of(std::vector<FaultCase> (*cases)()) {
  std::vector<FaultRun> runs;
  const auto list = cases();
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Copied into a string so that the comparisons below look at the text and not at pointers.
    const std::string schemes = list[i].schemes;
    // "both" passes this test and the next and gives two runs; a row for one scheme passes just
    // one of them.
    if (schemes != "rfc2217") runs.push_back({cases, i, false});
    if (schemes != "tcp") runs.push_back({cases, i, true});
  }
  return runs;
}

// GoogleTest finds this by its name and parameter types and uses it to print a run in its
// messages.
void PrintTo(const FaultRun& run, std::ostream* os) {
  *os << run.cases()[run.index].name << (run.telnet ? " on rfc2217" : " on tcp");
}

class NetworkFaults : public testing::TestWithParam<FaultRun> {};

TEST_P(NetworkFaults, ResultCodesAndBoundsOfASerialLine) {
  // A copy, since the table returned by cases() is gone at the end of this statement.
  const FaultCase c = GetParam().cases()[GetParam().index];
  const bool telnet = GetParam().telnet;
  const char* scheme = telnet ? "rfc2217" : "tcp";
  SCOPED_TRACE(c.name + " on " + scheme);
  std::unique_ptr<FaultServer> server;
  if (c.listener == Listener::kFullBacklog) {
    server = FaultServer::full_backlog();
  } else {
    auto script = c.script;
    // An empty Script leaves the port bound without a listener, which is what a refused connection
    // needs. The script is captured by value because it runs on the server's thread.
    server = std::make_unique<FaultServer>(
        c.listener == Listener::kScript
            ? FaultServer::Script([script, telnet](Peer& p) { script(p, telnet); })
            : FaultServer::Script());
  }
  OpenedByName line;
  CVX& vx = line.vx;
  auto start = Clock::now();
  EXPECT_EQ(line.open(server->url(scheme), 9600), c.open);
  long long took = ms_since(start);
  EXPECT_GE(took, c.open_min_ms);
  EXPECT_LE(took, c.open_max_ms);
  for (const Step& s : c.steps) {
    if (std::string(s.what) == "pause") {
      sleep_ms(s.min_ms);
      continue;
    }
    start = Clock::now();
    const vx::Result r = vx.UpdateWeightStr();
    EXPECT_EQ(r, s.expect);
    took = ms_since(start);
    EXPECT_GE(took, s.min_ms);
    EXPECT_LE(took, s.max_ms);
    // Whatever the row expects, an accepted reading is the one the server sent.
    if (r == vx::kOk) {
      // Compared after every accepted command, so a row with a step that expects kOk has to give
      // read_log.
      EXPECT_EQ(read_str(vx), c.read_log);
    }
  }
  // Taken before Close, which clears the report, as the last check shows.
  const vx::serial::LossReport loss = vx.LastLoss();
  EXPECT_EQ(loss.cause, c.loss.cause);
  if (c.loss.after >= 0) {
    EXPECT_EQ(loss.after_bytes, c.loss.after);
  }
  EXPECT_STREQ(loss.text, c.loss.text);
  // Expected of every row, also of those whose open failed or whose line was lost.
  EXPECT_EQ(vx.Close(), vx::kOk);
  EXPECT_FALSE(vx.LastLoss().lost());
}

// GoogleTest allows just letters, digits and underscores in these names, so "reply split, gap
// under 20 ms" on tcp becomes "reply_split__gap_under_20_ms_tcp". Two rows that differ in
// punctuation alone would clash.
std::string run_name(const testing::TestParamInfo<FaultRun>& info) {
  std::string name = info.param.cases()[info.param.index].name;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name + (info.param.telnet ? "_rfc2217" : "_tcp");
}

INSTANTIATE_TEST_SUITE_P(Table, NetworkFaults, testing::ValuesIn(runs_of(fault_cases)), run_name);
INSTANTIATE_TEST_SUITE_P(Hostile, NetworkFaults, testing::ValuesIn(runs_of(hostile_cases)),
                         run_name);

// After a loss every command fails at once: a thousand of them take no time and no spin.
TEST(NetworkLoss, ALostConnectionFailsAtOnce) {
  // The close comes after the open has ended: one during it fails the open instead.
  FaultServer server([](Peer& p) {
    sleep_ms(30);
    p.close();
  });
  NetworkPort port;
  ASSERT_EQ(port.open(server.url("tcp").c_str(), 9600), 0);
  // Longer than the server's 30 ms, so the close has arrived before the first write.
  sleep_ms(100);
  const std::uint8_t frame[] = {'D', '0', '1', 'K', 'W', '\r', '\n'};
  std::uint8_t buf[32];
  const auto start = Clock::now();
  // On a plain socket the first send after the peer's close is still accepted by the system. The
  // port has to notice the close itself and fail this very write.
  EXPECT_FALSE(port.write(frame, sizeof frame));
  EXPECT_EQ(port.error(), EPIPE);
  EXPECT_EQ(port.last_loss().cause, vx::serial::LossCause::kClosed);
  // 2000 calls in under 100 ms: a wait of even 1 ms in each would take 2 s.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(port.write(frame, sizeof frame));
    EXPECT_EQ(port.read(buf, 30), -1);
  }
  EXPECT_LT(ms_since(start), 100);
  EXPECT_TRUE(port.is_open());  // held until closed, as a vanished device's handle
  port.close();
  EXPECT_FALSE(port.is_open());
}

// A lost line opened again is a new line: nothing of the old connection's loss or first data
// carries over, so a reply reads as one and a refusal on the new connection is still known.
TEST(NetworkLoss, OpenedAgainAfterALossStartsClean) {
  using vx::serial::LossCause;
  const auto answers = [](const std::string& reply, bool close) {
    return [reply, close](Peer& p) {
      // frame() gives an empty string when no command came in time; the script then ends without a
      // reply.
      if (p.frame(false).empty()) return;
      p.send(reply);
      if (close) p.close();
    };
  };
  // One server for each open, since each accepts a single connection. Their threads all start here
  // and wait up to 10 s for it, so the third open has to come within that time.
  FaultServer first(answers(kWeight, true));
  FaultServer second(answers(kWeight, false));
  FaultServer third(answers("Port already in use\r\n", false));
  NetworkPort port;
  CVX vx;
  vx.attach_port(&port);
  ASSERT_EQ(vx.OpenDevice(first.url("tcp").c_str(), 9600), vx::kOk);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  // The first command succeeded and yet the loss is already known; the next command is the one
  // that fails.
  EXPECT_EQ(port.last_loss().cause, LossCause::kClosed);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kWriteFailed);

  // Opened over the lost line without a Close in between, so the open itself has to clear the old
  // loss.
  ASSERT_EQ(vx.OpenDevice(second.url("tcp").c_str(), 9600), vx::kOk);
  EXPECT_FALSE(port.last_loss().lost());
  EXPECT_EQ(port.last_open().cause, vx::serial::OpenCause::kNone);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kOk);
  EXPECT_EQ(read_str(vx), kWeight);

  // This time the line it replaces is still connected. The refusal is recognised in the first data
  // of a connection, so this open must start that watch afresh.
  ASSERT_EQ(vx.OpenDevice(third.url("tcp").c_str(), 9600), vx::kOk);
  EXPECT_EQ(vx.UpdateWeightStr(), vx::kBadReply);
  EXPECT_EQ(port.last_loss().cause, LossCause::kServerText);
  // The words are reported without the CR LF that ended them on the wire.
  EXPECT_STREQ(port.last_loss().text, "Port already in use");
}

}  // namespace
