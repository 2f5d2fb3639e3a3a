/*
 * Runs one vxctl command against a port and turns the outcome into output and an exit code.
 * run_command builds a Session, opens the port itself unless the command is a scan, runs the
 * command and closes. Under trace a TapPort stands between the indicator and the port; record()
 * drains it after an exchange and either prints the bytes or stores them in m_exchanges, which
 * emit_json and fail_with empty into their JSON. The signal handler and request_stop only set
 * g_stop, which stop_requested and pause_ms look at.
 */
#include "tools/vxctl/session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include "connection/result_codes.h"
#include "tools/vxctl/commands.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
  g_stop = 1;
}

// Who holds a device, for the words of a held port.
std::string holders_text(const std::string& device) {
  std::string who;
  for (const Holder& h : probe_port(device).blockers()) {
    who += (who.empty() ? "" : ", ") + holder_text(h);
  }
  return who;
}

// A bad name is refused before a session begins, so null here means memory ran out.
std::unique_ptr<vx::serial::Port> port_for(const vx::serial::Target& target) {
  std::unique_ptr<vx::serial::Port> port = vx::serial::make_port(target);
  if (port == nullptr) throw std::bad_alloc();
  return port;
}

}  // namespace

int exit_code(vx::Result r) {
  switch (r) {
    case vx::indicator::kBadArgument:
      return kExitUsage;
    case vx::indicator::kMismatch:
      return kExitMismatch;
    case vx::indicator::kNotStable:
      return kExitUnstable;
    default:
      // A result of -7 that no case above took exits with 7. The range ends at -125 because shells
      // give 126 and up meanings of their own; a lower or a positive result exits with 1.
      return r < 0 && r >= -125 ? static_cast<int>(-r) : (r == 0 ? 0 : 1);
  }
}

bool raw_device_server(const Place& place) {
  return place.target.opens == vx::serial::NameKind::kTcp;
}

std::string describe(const Place& place) {
  if (place.simulator) return "the built-in simulator (" + place.device + ")";
  if (place.port == 0) return place.device;
  return "COM" + std::to_string(place.port) + " (" + place.device + ")";
}

Session::Session(const Options& opt, const Place& place, Output io)
    : m_opt(opt), m_place(place), m_io(io) {
  vx::indicator::set_holder_finder(holders_text);
  m_ind.set_place(describe(m_place));
  m_ind.set_framing(!opt.gap_reads);
  m_ind.on_exchange([this](const char* operation, vx::Result r) { record(operation, r); });
  if (opt.trace) {
    m_port = port_for(m_place.target);
    // The tap refers to *m_port and the indicator is given the tap, so both must outlive m_ind;
    // the members' order in the class sees to that, as m_ind is destroyed first.
    m_tap = std::make_unique<TapPort>(*m_port);
    m_ind.attach_port(m_tap.get());
  }
}

vx::Result Session::open(std::int32_t rate) {
  const vx::Result r = m_ind.open(m_place.target, rate, m_opt.id);
  if (r != vx::kOk) return r;
  const std::int32_t line = cvx().LastOpen().line_rate;
  // A line_rate of 0 skips the comparison. A difference, say 9600 asked and 9615 reported, only
  // warns: the open still counts as a success.
  if (line != 0 && line != rate) {
    warn("the driver of " + describe(m_place) + " did not take " + std::to_string(rate) +
         " baud; the line runs at " + std::to_string(line) + " baud");
  }
  return r;
}

vx::Result Session::call(const char* name, vx::Result (CVX::*op)()) {
  const vx::Result r = (cvx().*op)();
  record(name, r);
  return r;
}

void Session::record(const char* name, vx::Result r) {
  if (!m_opt.trace || !m_tap) return;
  // take() empties the tap, so record() has to follow its exchange at once, or the bytes of two
  // exchanges end up under one name.
  const std::vector<TapPort::Event> events = m_tap->take();
  const char* verdict = r == vx::kOk            ? "reply accepted"
                        : r == vx::kBadReply    ? "reply refused"
                        : r == vx::kWriteFailed ? "frame not written whole"
                                                : "failed";
  if (m_opt.json) {
    std::string frame;
    std::string reply;
    Json bytes = Json::array();
    for (const TapPort::Event& e : events) {
      // Discarded bytes belong to an earlier reply, so they get an entry with a count but stay out
      // of both frame and reply, which join the rest by direction.
      if (e.discarded > 0) {
        bytes.push_back({{"ms", rounded(e.ms, 3)}, {"dir", "discarded"}, {"count", e.discarded}});
        continue;
      }
      (e.sent ? frame : reply) += e.bytes;
      bytes.push_back({{"ms", rounded(e.ms, 3)},
                       {"dir", e.sent ? "sent" : "received"},
                       {"data", latin1_to_utf8(e.bytes)},
                       {"ok", e.ok}});
    }
    m_exchanges.push_back({{"operation", name},
                           {"result", r},
                           {"accepted", r == vx::kOk},
                           {"frame", latin1_to_utf8(frame)},
                           {"reply", latin1_to_utf8(reply)},
                           {"bytes", std::move(bytes)}});
    return;
  }
  end_line();
  m_io.out << "> " << name << ": " << r << ", " << verdict << '\n';
  for (const TapPort::Event& e : events) {
    if (e.discarded > 0) {
      char line[96];
      std::snprintf(line, sizeof line,
                    "  %10.3f ms  discarded %d byte%s left from an earlier reply\n", e.ms,
                    static_cast<int>(e.discarded), e.discarded == 1 ? "" : "s");
      m_io.out << line;
      continue;
    }
    char head[48];
    std::snprintf(head, sizeof head, "  %10.3f ms  %-8s %3zu  ", e.ms, e.sent ? "sent" : "received",
                  e.bytes.size());
    std::string what = visible_bytes(e.bytes);
    // A read that returned 0 has no bytes but is ok; a negative count has no bytes and is not.
    if (e.bytes.empty()) what = e.ok ? "(nothing)" : "(read failed)";
    if (e.sent && !e.ok) what += "  (not written whole)";
    m_io.out << head << what << '\n';
  }
}

Json Session::take_exchanges() {
  // Starting from an array leaves m_exchanges an empty array after the swap, so push_back goes on
  // working and each exchange is handed out once.
  Json taken = Json::array();
  taken.swap(m_exchanges);
  return taken;
}

Json Session::object(const Json& fields) const {
  Json j = Json::object();
  if (m_place.simulator) j["simulated"] = true;
  j.update(fields);
  return j;
}

void Session::emit_json(const Json& json) {
  if (m_opt.trace) {
    Json j = object();
    j["exchanges"] = take_exchanges();
    j["output"] = json;
    m_io.out << vx::indicator::dump(j) << '\n';
  } else {
    m_io.out << vx::indicator::dump(json) << '\n';
  }
  m_io.out.flush();
}

std::string Session::failure_words() const {
  return m_ind.describe();
}

int Session::fail() {
  const vx::Result r = m_ind.last_failure().result;
  return fail_with(exit_code(r), failure_words(), r);
}

int Session::fail_with(int exit, const std::string& message, vx::Result result) {
  end_line();
  if (m_opt.trace && m_opt.json) {
    Json j = object();
    j["exchanges"] = take_exchanges();
    j["error"] = {{"code", result}, {"exit", exit}, {"message", message}};
    m_io.out << vx::indicator::dump(j) << '\n';
  }
  // Standard output is flushed before the message goes to the other stream, so the two keep their
  // order on a shared terminal.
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
  return m_ind.read_weight(reading);
}

std::string Session::value_text(const Reading& reading) {
  if (!reading.parsed) return "-";
  const vx::protocol::WeightValue& v = reading.value;
  // Sign '-', number 12.50 and unit kg give "-12.50 kg"; any other sign is dropped.
  return (v.sign == '-' ? "-" : "") + std::string(v.number) + " " + v.unit;
}

std::string Session::flags_text(const Reading& reading) {
  std::string s;
  for (int i = 0; i < kFlagCount; ++i) {
    if (i > 0) s += "  ";
    s += kFlagNames[i];
    s += ' ';
    s += reading.flags[i] ? '1' : '0';
  }
  return s;
}

void Session::end_line() {
  // A line drawn in place has no line end yet, and line_len tells that one is there. Zeroing it
  // makes a second call print nothing.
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
  // The open checks the address and the rate before it touches the port.
  if (session.open(opt.rate) != vx::kOk) return session.fail();
  const int code = run_on_open_port(session);
  session.close();
  return code;
}

StopOnSignals::StopOnSignals() {
  // Cleared before the handlers are set: a stop left from an earlier run is forgotten, while a
  // signal that comes just after is kept.
  g_stop = 0;
  m_int = std::signal(SIGINT, on_stop_signal);
  m_term = std::signal(SIGTERM, on_stop_signal);
}

StopOnSignals::~StopOnSignals() {
  // Puts back the handlers the constructor replaced. g_stop keeps its value, so stop_requested()
  // still answers afterwards.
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
  // sleep_for need not end early on a signal, so the wait is cut into slices of at most 20 ms with
  // g_stop checked between them: 50 ms sleeps about 20, 20 and 10. A zero or negative ms, as when
  // a poll overran its interval, returns at once.
  while (g_stop == 0) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

}  // namespace vxctl
