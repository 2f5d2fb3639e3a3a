/*
 * Tests a device server by opening it once through the indicator layer and reading from the
 * failure how far the attempt got. The short form turns the outcome into a port state and closes
 * again. The long form turns it into a list of findings, where a step is reported as good once the
 * failures that belong to it have been ruled out. The order of its tests therefore matters: host,
 * connection, negotiation, rate, then one weight request on the same connection.
 */
#include "tools/vxctl/device_server.h"

#include <cerrno>
#include <string>

#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "tools/vxctl/text.h"

namespace vxctl {

namespace {

using vx::serial::LossCause;
using vx::serial::OpenCause;

// "ds.example:4001" of "rfc2217://ds.example:4001", and its host alone.
std::string host_port(const std::string& url) {
  // A name without "://" is returned whole, so a bare host and port passes through unchanged.
  const std::size_t at = url.find("://");
  return at == std::string::npos ? url : url.substr(at + 3);
}
std::string host_of(const std::string& url) {
  std::string h = host_port(url);
  // Cut at the last colon, because an IPv6 address has colons of its own: "[::1]:4001" becomes
  // "[::1]", and the next step takes off the brackets to give "::1".
  h = h.substr(0, h.rfind(':'));
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// The describer's words for the failure, without its code: they follow a finding's own.
std::string words_of(const vx::indicator::Indicator& ind) {
  const std::string w = ind.describe();
  const std::string code = std::to_string(ind.last_failure().result) + ": ";
  // The code is removed only when the text begins with it: for result 5, "5: no answer" becomes
  // "no answer", and a text without that prefix stays as it is.
  return w.rfind(code, 0) == 0 ? w.substr(code.size()) : w;
}

const char* const kServerSideFix =
    "check the device server's serial device (its connector) and that no other client holds "
    "the port; ser2net lets more in with max-connections";

}  // namespace

// The address passed to open is a plain 1, as no weight request is made here; only the connection
// and the negotiation count.
Probe probe_server(const vx::serial::Target& target, std::int32_t rate) {
  Probe p;
  vx::indicator::Indicator ind;
  if (ind.open(target, rate, 1) == vx::kOk) {
    p.state = PortState::kFree;
    ind.close();
    return p;
  }
  const vx::indicator::Failure& f = ind.last_failure();
  p.error = words_of(ind);
  // These three codes mean that no connection came about, so they are settled first; the cause is
  // consulted only for other failures, to tell a port held by another client from the rest.
  switch (f.open.os_code) {
    case EHOSTUNREACH:
    case ECONNREFUSED:
    case ETIMEDOUT:
      p.state = PortState::kNoDevice;
      break;
    default:
      p.state = f.open.cause == OpenCause::kHeld ? PortState::kHeld : PortState::kFailed;
  }
  return p;
}

std::vector<Finding> check_server(const vx::serial::Target& target, std::int32_t rate,
                                  std::int32_t address) {
  std::vector<Finding> out;
  // The device path is preferred and the name stands in when it is empty; this text goes into the
  // messages and is split into host and port.
  const std::string& url = target.device.empty() ? target.name : target.device;
  // Refused before any connection is tried. The target's own problem text is used when there is
  // one, otherwise a general sentence.
  if (target.kind == vx::serial::NameKind::kBadName || !target.network()) {
    out.push_back({Level::kError,
                   target.problem.empty() ? url + " names no device server" : target.problem,
                   "name it rfc2217://HOST:PORT (the device server's RFC 2217 accepter) or "
                   "tcp://HOST:PORT (a raw one)"});
    return out;
  }
  const bool raw = target.opens == vx::serial::NameKind::kTcp;
  const std::string host = host_of(url);
  const std::string at = host_port(url);
  vx::indicator::Indicator ind;
  const vx::Result opened = ind.open(target, rate, address);
  const vx::indicator::Failure& f = ind.last_failure();
  // Zero after a successful open, so none of the error code tests below can match and control runs
  // on to the rate and the weight request.
  const int os = opened == vx::kOk ? 0 : f.open.os_code;

  // Tested before the "resolves" finding is added, so an unknown host never gets a good finding
  // first.
  if (os == EHOSTUNREACH) {
    out.push_back({Level::kError, host + " is unknown or cannot be reached from here",
                   "check the name (getent hosts " + host +
                       ") and the network, or give the device server's address"});
    return out;
  }
  out.push_back({Level::kOk, host + " resolves", ""});

  // Both codes end the check here but need different advice: a refusal points at the server
  // program or its port number, a timeout at the host or a firewall. The budget is kept in
  // milliseconds and shown in whole seconds, so 5000 would read as 5 s.
  if (os == ECONNREFUSED || os == ETIMEDOUT) {
    out.push_back(
        {Level::kError,
         os == ECONNREFUSED ? "nothing accepts connections at " + at + " (connection refused)"
                            : "no connection to " + at + " within " +
                                  std::to_string(vx::serial::kOpenBudgetMs / 1000) + " s",
         os == ECONNREFUSED ? "start the device server (systemctl status ser2net) and check the "
                              "port in its configuration"
                            : "check that the host is on and that no firewall drops the port"});
    return out;
  }
  // These failures come after the connection was made: a protocol error, a refused option, or a
  // connection lost again. They let the "accepts a connection" finding stand; any other failure is
  // reported in its own words before it.
  const bool negotiation = os == EPROTO || os == EOPNOTSUPP || f.loss.lost();
  if (opened != vx::kOk && !negotiation) {
    out.push_back({Level::kError, words_of(ind), ""});
    return out;
  }
  out.push_back({Level::kOk, at + " accepts a connection", ""});

  if (opened != vx::kOk) {
    // The server's own text is looked at first, since it says more than the error code that comes
    // with it. A refused option is next because it has a workaround, the raw port, and the last
    // branch takes what remains.
    if (f.loss.cause == LossCause::kServerText) {
      out.push_back({Level::kError,
                     "the device server answered \"" + std::string(f.loss.text) + "\" and hung up",
                     kServerSideFix});
    } else if (os == EOPNOTSUPP) {
      out.push_back({Level::kError,
                     "the device server refused the Com Port Control option (RFC 2217), so the "
                     "rate cannot reach its line",
                     "name its raw port with tcp://" + at +
                         " (the line then runs at the server's own rate), or make the "
                         "accepter telnet(rfc2217)"});
    } else {
      out.push_back({Level::kError, words_of(ind),
                     "name the device server's RFC 2217 (telnet) accepter, or a raw port with "
                     "tcp://"});
    }
    return out;
  }
  // A raw connection has no reported line rate to compare, so the rate checks are left to the
  // other branch.
  if (raw) {
    out.push_back({Level::kOk,
                   "tcp:// is a raw connection: nothing to negotiate, and the line runs at the "
                   "rate set in the device server",
                   ""});
  } else {
    out.push_back(
        {Level::kOk, "the device server took the Com Port Control option (RFC 2217)", ""});
    // Zero means that the server confirmed no rate, which is only a warning; a different rate,
    // such as 9600 asked and 19200 set, is an error. None of the outcomes returns, so the weight
    // request is made in each case and shows whether the indicator answers anyway.
    const std::int32_t line = ind.cvx().LastOpen().line_rate;
    if (line == rate) {
      out.push_back(
          {Level::kOk, "the device server set its line to " + std::to_string(rate) + " baud", ""});
    } else if (line == 0) {
      out.push_back(
          {Level::kWarning,
           "the device server did not confirm the rate (" + std::to_string(rate) + " baud asked)",
           "check the rate in the device server's configuration"});
    } else {
      out.push_back({Level::kError,
                     "asked for " + std::to_string(rate) + " baud, the device server set " +
                         std::to_string(line),
                     "a rate its serial device supports (--rate), or set it in the device "
                     "server"});
    }
  }

  vx::indicator::Reading reading;
  // Uses the address given to open above, so this is the first step that tests the indicator
  // itself and not just the server.
  if (ind.read_weight(&reading) == vx::kOk) {
    out.push_back({Level::kOk,
                   "the indicator at address " + std::to_string(address) +
                       " answered: " + visible_trimmed(reading.text),
                   ""});
  } else {
    // If the server sent text of its own, the fault is on its side of the line and a scan would
    // not help; otherwise the address or the rate may be wrong, which a scan can find.
    const bool said = f.loss.cause == LossCause::kServerText;
    out.push_back({Level::kError, words_of(ind),
                   said ? kServerSideFix
                        : "vxctl --device " + url +
                              " scan finds the address (and over rfc2217:// the rate)"});
  }
  // Reached only with the port open: the earlier returns come before the open or after it failed.
  ind.close();
  return out;
}

}  // namespace vxctl
