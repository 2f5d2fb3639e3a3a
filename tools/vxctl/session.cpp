#include "tools/vxctl/session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "connection/result_codes.h"
#include "serial/open.h"
#include "tools/vxctl/commands.h"
#include "tools/vxctl/host.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

const char* const kFlagNames[kFlagCount] = {"zero", "tare", "gross", "hold",
                                            "low",  "high", "stable"};

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
  g_stop = 1;
}

vx::Result (CVX::*const kFlagGets[kFlagCount])(vx::Long*) = {
    &CVX::get_IsZero, &CVX::get_IsTare, &CVX::get_IsGross,  &CVX::get_IsHold,
    &CVX::get_IsLow,  &CVX::get_IsHigh, &CVX::get_IsStable,
};

std::string address_text(std::int32_t id) {
  std::string s = "address " + std::to_string(id);
  // Three-digit addresses reach the wire as their first two digits.
  if (id >= 100) s += " (sent as " + std::to_string(id / 10) + ")";
  return s;
}

// The network backend reports errno values on every system, and only these few on Windows,
// where the system's own text is for other numbers.
std::string network_error_text(int error) {
  switch (error) {
    case EINVAL:
      return "not a device server's name: rfc2217://HOST:PORT or tcp://HOST:PORT";
    case EHOSTUNREACH:
      return "the host is unknown or cannot be reached";
    case ENETUNREACH:
      return "the network cannot be reached";
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "no connection within " + std::to_string(vx::serial::kOpenBudgetMs / 1000) + " s";
    case EPROTO:
      return "the RFC 2217 negotiation did not complete within " +
             std::to_string(vx::serial::kOpenBudgetMs / 1000) + " s";
    case EOPNOTSUPP:
      return "the device server refused the Com Port Control option (RFC 2217), so the rate "
             "cannot reach its line; if its port is a raw TCP one, name it with tcp://HOST:PORT";
    case ECONNRESET:
      return "the connection was reset";
    case EIO:
      return "input/output error";
    default:
      return std::strerror(error);
  }
}

// How the line went away, in words: "the device server reset the connection after 10 bytes".
// count: the bytes of the failing read, where they tell something.
std::string loss_text(const vx::serial::LossReport& loss, bool count) {
  using vx::serial::LossCause;
  std::string after;
  if (count && loss.after_bytes > 0) {
    after =
        " after " + std::to_string(loss.after_bytes) + (loss.after_bytes == 1 ? " byte" : " bytes");
  }
  switch (loss.cause) {
    case LossCause::kClosed:
      return "the device server closed the connection" + after;
    case LossCause::kReset:
      return (loss.os_code == ECONNRESET || loss.os_code == 0
                  ? "the device server reset the connection"
                  : "the connection to the device server broke (" +
                        network_error_text(loss.os_code) + ")") +
             after;
    case LossCause::kServerText:
      return "the device server said \"" + std::string(loss.text) + "\" and hung up";
    case LossCause::kGone:
      return "the device went away (" +
             (loss.os_code != 0 ? host::error_text(loss.os_code) : std::string("hang-up")) + ")";
    case LossCause::kNone:
      break;
  }
  return "the line was lost";
}

// What to do about a lost line, by how it went.
std::string loss_hint(const vx::serial::LossReport& loss) {
  using vx::serial::LossCause;
  switch (loss.cause) {
    case LossCause::kServerText:
      return "the fault is on the device server's side (its serial device, or another client "
             "holding it)";
    case LossCause::kGone:
      return "check that the adapter is plugged in, then open the port again";
    default:
      return "check that the device server is running and that no other client holds its "
             "port, then open it again";
  }
}

std::string network_open_failure(const Place& place, const vx::serial::OpenReport& open,
                                 const vx::serial::LossReport& loss) {
  const std::string head = "cannot open " + describe(place) + ": ";
  if (loss.lost()) {
    return head + loss_text(loss, false) +
           (loss.cause == vx::serial::LossCause::kServerText ? "" : " while negotiating") + "; " +
           loss_hint(loss);
  }
  const std::string why = open.os_code != 0 ? network_error_text(open.os_code) : "failed";
  if (open.os_code == EINVAL || open.os_code == EOPNOTSUPP) return head + why;
  if (open.cause == vx::serial::OpenCause::kConfig) {
    return head + why + "; check that the port is the device server's RFC 2217 (telnet) " +
           "accepter, or name a raw one with tcp://";
  }
  return head + why + "; check the host and the port, and that the device server is running " +
         "and reachable from here";
}

std::string open_failure(const Place& place, std::int32_t rate, const vx::serial::OpenReport& open,
                         const vx::serial::LossReport& loss) {
  using vx::serial::OpenCause;
  if (place.target.network() && open.cause != OpenCause::kNone) {
    return network_open_failure(place, open, loss);
  }
  const std::string head = "cannot open " + describe(place) + ": ";
  const std::string os = open.os_code != 0 ? host::error_text(open.os_code) : "";
  switch (open.cause) {
    case OpenCause::kNoDevice:
      return head + "no such device (" + os + "); check the name, and that the adapter is " +
             "plugged in (vxctl ports lists the ports of this machine)";
    case OpenCause::kHeld: {
      std::string who;
      for (const Holder& h : probe_port(place.device).blockers()) {
        who += (who.empty() ? "" : ", ") + holder_text(h);
      }
      return head + "another process holds it (" +
             (who.empty() ? std::string("which one cannot be seen from here") : "held by " + who) +
             "); end that program or wait until it lets go";
    }
    case OpenCause::kDenied: {
      const std::string group = host::group_of(place.device);
      if (group.empty() || group == "root") {
        return head + "permission denied (" + os + "); ask for the right to open it";
      }
      return head + "permission denied; join the group " + group +
             " that owns it (sudo adduser $USER " + group + ", then log in again)";
    }
    case OpenCause::kNotSerial: {
      const std::string kind = host::file_kind(place.device);
      return head + "not a serial device (" + (kind.empty() ? os : kind) + ")";
    }
    case OpenCause::kConfig:
      return "opened " + describe(place) + " but could not set its line to " +
             std::to_string(rate) + " baud 8N1 (" + os + ")";
    case OpenCause::kOther:
      return head + os;
    case OpenCause::kNone:
      break;
  }
  return "could not open or configure " + describe(place) + " at " + std::to_string(rate) + " baud";
}

// A bad name is refused before a session begins, so null here means memory ran out.
std::unique_ptr<vx::serial::Port> port_for(const vx::serial::Target& target) {
  std::unique_ptr<vx::serial::Port> port = vx::serial::make_port(target);
  if (port == nullptr) throw std::bad_alloc();
  return port;
}

}  // namespace

int exit_code(vx::Result r) {
  return r < 0 && r >= -125 ? static_cast<int>(-r) : (r == 0 ? 0 : 1);
}

bool raw_device_server(const Place& place) {
  return place.target.opens == vx::serial::NameKind::kTcp;
}

std::string describe(const Place& place) {
  if (place.simulator) return "the built-in simulator (" + place.device + ")";
  if (place.port == 0) return place.device;
  return "COM" + std::to_string(place.port) + " (" + place.device + ")";
}

std::string failure_message(vx::Result r, const Options& opt, const Place& place,
                            const std::string& operation, std::int32_t rate,
                            const vx::serial::OpenReport& open,
                            const vx::serial::LossReport& loss) {
  const std::string code = std::to_string(r) + ": ";
  const std::string where = " the indicator at " + address_text(opt.id) + " on " + describe(place);
  if (loss.lost() && (r == vx::kWriteFailed || r == vx::kBadReply)) {
    // Not the cable: the line itself is gone, and stays gone until it is opened again.
    return code + "the line to" + where + " was lost at " + operation + ": " +
           loss_text(loss, r == vx::kBadReply) + "; " + loss_hint(loss);
  }
  switch (r) {
    case vx::kPortFailed:
      return code + open_failure(place, rate, open, loss);
    case vx::kBadAddress:
      return code + "the address " + std::to_string(opt.id) + " was refused: 1..999";
    case vx::kWriteFailed:
      return code + "the command frame of " + operation + " to" + where +
             " was not written whole; check the cable and the port's handshake lines";
    case vx::kBadReply:
      return code + "no reply or a reply of the wrong length from" + where + " to " + operation +
             "; check the cable, the rate and the address (vxctl scan finds them)";
    case vx::kReadOnly:
      return code + operation + " cannot be written";
    case vx::kNoSuchSetting:
      return code + "no system setting has this number (" + operation + ")";
    default:
      return code + "unexpected result of " + operation + " on " + describe(place);
  }
}

Session::Session(const Options& opt, const Place& place, Output io)
    : m_opt(opt), m_place(place), m_io(io), m_port(port_for(place.target)) {
  m_cvx.attach_port(opt.trace ? static_cast<vx::serial::Port*>(&m_tap) : m_port.get());
}

vx::Result Session::open(std::int32_t rate) {
  const vx::Result r = m_cvx.OpenDevice(m_place.device.c_str(), rate);
  if (r != vx::kOk) return r;
  const std::int32_t line = m_cvx.LastOpen().line_rate;
  if (line != 0 && line != rate) {
    warn("the driver of " + describe(m_place) + " did not take " + std::to_string(rate) +
         " baud; the line runs at " + std::to_string(line) + " baud");
  }
  return r;
}

int Session::fail_open(vx::Result r, std::int32_t rate) {
  return fail_with(
      exit_code(r),
      failure_message(r, m_opt, m_place, "Open", rate, m_cvx.LastOpen(), m_cvx.LastLoss()), r);
}

vx::Result Session::call(const char* name, vx::Result (CVX::*op)()) {
  const vx::Result r = (m_cvx.*op)();
  record(name, r);
  return r;
}

void Session::record(const char* name, vx::Result r) {
  if (!m_opt.trace) return;
  const std::vector<TapPort::Event> events = m_tap.take();
  const char* verdict = r == vx::kOk            ? "reply accepted"
                        : r == vx::kBadReply    ? "reply refused"
                        : r == vx::kWriteFailed ? "frame not written whole"
                                                : "failed";
  if (m_opt.json) {
    std::string frame;
    std::string reply;
    Json bytes;
    bytes.begin_array();
    for (const TapPort::Event& e : events) {
      (e.sent ? frame : reply) += e.bytes;
      bytes.begin_object()
          .key("ms")
          .number(e.ms, 3)
          .field("dir", e.sent ? "sent" : "received")
          .field("data", latin1_to_utf8(e.bytes))
          .field("ok", e.ok)
          .end_object();
    }
    bytes.end_array();
    Json j;
    j.begin_object()
        .field("operation", name)
        .field("result", static_cast<long long>(r))
        .field("accepted", r == vx::kOk)
        .field("frame", latin1_to_utf8(frame))
        .field("reply", latin1_to_utf8(reply))
        .key("bytes")
        .raw(bytes.str())
        .end_object();
    if (!m_exchanges.empty()) m_exchanges += ',';
    m_exchanges += j.str();
    return;
  }
  end_line();
  m_io.out << "> " << name << ": " << r << ", " << verdict << '\n';
  for (const TapPort::Event& e : events) {
    char head[48];
    std::snprintf(head, sizeof head, "  %10.3f ms  %-8s %3zu  ", e.ms, e.sent ? "sent" : "received",
                  e.bytes.size());
    std::string what = visible_bytes(e.bytes);
    if (e.bytes.empty()) what = e.ok ? "(nothing)" : "(read failed)";
    if (e.sent && !e.ok) what += "  (not written whole)";
    m_io.out << head << what << '\n';
  }
}

std::string Session::exchanges_json() {
  std::string s = "[" + m_exchanges + "]";
  m_exchanges.clear();
  return s;
}

void Session::begin_object(Json& j) const {
  j.begin_object();
  if (m_place.simulator) j.field("simulated", true);
}

void Session::emit_json(const std::string& json) {
  if (m_opt.trace) {
    Json j;
    begin_object(j);
    j.key("exchanges").raw(exchanges_json()).key("output").raw(json).end_object();
    m_io.out << j.str() << '\n';
  } else {
    m_io.out << json << '\n';
  }
  m_io.out.flush();
}

int Session::fail(vx::Result r, const std::string& operation) {
  return fail_with(exit_code(r),
                   failure_message(r, m_opt, m_place, operation, m_opt.rate, {}, m_cvx.LastLoss()),
                   r);
}

int Session::fail_with(int exit, const std::string& message, vx::Result result) {
  end_line();
  if (m_opt.trace && m_opt.json) {
    Json j;
    begin_object(j);
    j.key("exchanges")
        .raw(exchanges_json())
        .key("error")
        .begin_object()
        .field("code", static_cast<long long>(result))
        .field("exit", exit)
        .field("message", message)
        .end_object()
        .end_object();
    m_io.out << j.str() << '\n';
  }
  m_io.out.flush();
  m_io.err << "vxctl: " << message << '\n';
  return exit;
}

void Session::warn(const std::string& message) {
  end_line();
  m_io.out.flush();
  m_io.err << "vxctl: warning: " << message << '\n';
}

vx::Result Session::read_weight(Reading* reading) {
  if (const vx::Result r = call("UpdateWeightStr", &CVX::UpdateWeightStr); r != vx::kOk) {
    return r;
  }
  vx::AutoStr s = nullptr;
  m_cvx.get_WeightStr(&s);
  const std::string wire = wire_text(s, vx::autostr_len(s));
  reading->weight = take_autostr(s);
  reading->parsed = vx::protocol::parse_weight(wire, &reading->value);
  for (int i = 0; i < kFlagCount; ++i) {
    vx::Long v = 0;
    const auto get = kFlagGets[i];
    (m_cvx.*get)(&v);
    reading->flags[i] = static_cast<int>(v);
  }
  return vx::kOk;
}

void Session::reading_json(Json& j, const Reading& reading) {
  j.field("weight", reading.weight);
  if (reading.parsed) {
    const vx::protocol::WeightValue& v = reading.value;
    j.key("value").raw((v.sign == '-' ? "-" : "") + std::string(v.number));
    j.field("unit", v.unit);
    if (v.sign != 0) {
      j.field("sign", std::string(1, v.sign));
    } else {
      j.key("sign").null();
    }
  } else {
    j.key("value").null().key("unit").null().key("sign").null();
  }
  j.key("flags").begin_object();
  for (int i = 0; i < kFlagCount; ++i) j.field(kFlagNames[i], reading.flags[i]);
  j.end_object();
}

std::string Session::value_text(const Reading& reading) {
  if (!reading.parsed) return "-";
  const vx::protocol::WeightValue& v = reading.value;
  return (v.sign == '-' ? "-" : "") + std::string(v.number) + " " + v.unit;
}

std::string Session::flags_text(const Reading& reading) {
  std::string s;
  for (int i = 0; i < kFlagCount; ++i) {
    if (i > 0) s += "  ";
    s += kFlagNames[i];
    s += ' ';
    s += std::to_string(reading.flags[i]);
  }
  return s;
}

void Session::end_line() {
  if (m_io.tty && line_len > 0) m_io.out << '\n';
  line_len = 0;
}

int run_command(const Options& opt, const Place& place, Output io) {
  Session session(opt, place, io);
  if (opt.rate_given && raw_device_server(place)) {
    io.out.flush();
    io.err << "vxctl: note: " << describe(place) << " is a raw device server: its line runs at "
           << "the rate set in the device server, and "
           << (opt.command == Command::kScan ? "--rates" : "--rate")
           << " goes nowhere (name its RFC 2217 port with rfc2217:// to set the rate from here)\n";
  }
  if (opt.command == Command::kScan) return run_scan(session);  // opens at each rate itself
  if (const vx::Result r = session.cvx().put_ID(opt.id); r != vx::kOk) {
    return session.fail(r, "ID");
  }
  if (const vx::Result r = session.open(opt.rate); r != vx::kOk) {
    return session.fail_open(r, opt.rate);
  }
  const int code = run_on_open_port(session);
  session.close();
  return code;
}

StopOnSignals::StopOnSignals() {
  g_stop = 0;
  m_int = std::signal(SIGINT, on_stop_signal);
  m_term = std::signal(SIGTERM, on_stop_signal);
}

StopOnSignals::~StopOnSignals() {
  std::signal(SIGINT, m_int);
  std::signal(SIGTERM, m_term);
}

bool stop_requested() {
  return g_stop != 0;
}

void request_stop() {
  g_stop = 1;
}

void pause_ms(long ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (g_stop == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

}  // namespace vxctl
