// scan: the rate and the address the indicator answers at. A weight request at each rate at
// the given address first; at the first rate that gets a well-formed reply, each address of
// the range. An indicator at another address answers at no rate, so when no rate answered,
// each address at each rate. A raw device server's line has the rate it was set up with:
// there, the addresses alone.
#include <chrono>
#include <cstdio>
#include <vector>

#include "connection/result_codes.h"
#include "tools/vxctl/commands.h"

namespace vxctl {

namespace {

using Clock = std::chrono::steady_clock;

// The longest a weight request that gets no reply can take: the write bound of its 7 bytes
// and the read bound of its 30.
constexpr double kAttemptWorstS =
    static_cast<double>(vx::serial::line_budget_ms(7) + vx::serial::line_budget_ms(30)) / 1000.0;

std::string duration_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

class Scan {
 public:
  explicit Scan(Session& s)
      : m_s(s),
        m_raw(raw_device_server(s.place())),
        m_rates(m_raw ? std::vector<std::int32_t>{s.opt().rate}
                : s.opt().scan_rates.empty()
                    ? std::vector<std::int32_t>(std::begin(kScanRates), std::end(kScanRates))
                    : s.opt().scan_rates) {}

  int run() {
    const Options& opt = m_s.opt();
    const long ids = opt.scan_last - opt.scan_first + 1;
    const bool id_in_range = opt.id >= opt.scan_first && opt.id <= opt.scan_last;
    m_ids_after = ids - (id_in_range ? 1 : 0);
    const long rates = static_cast<long>(m_rates.size());
    const long worst = rates + rates * m_ids_after;
    const std::string range = std::to_string(ids) + " addresses (" +
                              std::to_string(opt.scan_first) + "-" + std::to_string(opt.scan_last) +
                              ") on " + describe(m_s.place());
    const std::string bound = "; at most " + duration_text(worst * kAttemptWorstS) + " (min:s)";
    if (m_raw) {
      note("scan: address " + std::to_string(opt.id) + ", then up to " + range +
           "; the rate is the device server's own" + bound);
    } else {
      note("scan: " + std::to_string(rates) + (rates == 1 ? " rate" : " rates") + " at address " +
           std::to_string(opt.id) + ", then up to " + range + bound);
    }
    const StopOnSignals stop;
    m_start = Clock::now();

    // At the given address, each rate.
    std::int32_t found_rate = 0;
    for (std::size_t i = 0; i < m_rates.size() && found_rate == 0; ++i) {
      m_left = (rates - static_cast<long>(i)) + rates * m_ids_after;
      const int opened = open_at(m_rates[i]);
      if (opened > 0) return opened;
      if (opened < 0) continue;
      if (attempt(m_rates[i], opt.id)) found_rate = m_rates[i];
      if (stop_requested()) return stopped();
    }
    if (found_rate != 0) {
      for (int id = opt.scan_first; id <= opt.scan_last; ++id) {
        m_left = opt.scan_last - id + 1;
        if (id == opt.id) {
          m_found.push_back(id);  // answered just now
          continue;
        }
        if (attempt(found_rate, id)) m_found.push_back(id);
        if (stop_requested()) return stopped();
      }
    } else {
      for (std::size_t i = 0; i < m_rates.size() && m_found.empty(); ++i) {
        const int opened = open_at(m_rates[i]);
        if (opened > 0) return opened;
        if (opened < 0) continue;
        long done_here = 0;
        for (int id = opt.scan_first; id <= opt.scan_last; ++id) {
          if (id == opt.id) continue;
          m_left = (rates - static_cast<long>(i)) * m_ids_after - done_here++;
          if (attempt(m_rates[i], id)) m_found.push_back(id);
          if (stop_requested()) return stopped();
        }
        if (!m_found.empty()) found_rate = m_rates[i];
      }
    }
    m_s.close();
    m_s.end_line();
    return report(found_rate);
  }

 private:
  // Progress and notes: standard output, or standard error where that must stay JSON.
  std::ostream& notes() { return m_s.opt().json ? m_s.io().err : m_s.io().out; }
  bool bar() const { return m_s.io().tty && !m_s.opt().json && !m_s.opt().trace; }

  void note(const std::string& line) {
    m_s.end_line();
    notes() << line << '\n' << std::flush;
  }

  // 0 open at rate; -1 skip this rate; above 0 the exit code of a failed open. A port open
  // at that rate already stays open: with one rate, the second pass needs no new line.
  int open_at(std::int32_t rate) {
    if (rate == m_openRate) return 0;
    m_s.close();
    m_openRate = 0;
    if (const vx::Result r = m_s.open(rate); r != vx::kOk) return m_s.fail();
    m_openRate = rate;
    const std::int32_t line = m_s.cvx().LastOpen().line_rate;
    if (line != 0 && line != rate) {
      note("scan: " + std::to_string(rate) + " baud skipped: the driver did not take it");
      return -1;
    }
    return 0;
  }

  // One weight request to id at rate: a well-formed weight reply from that address.
  bool attempt(std::int32_t rate, int id) {
    m_s.cvx().put_ID(id);
    const vx::Result r = m_s.call("UpdateWeightStr", &CVX::UpdateWeightStr);
    bool ok = false;
    if (r == vx::kOk) {
      vx::AutoStr w = nullptr;
      m_s.cvx().get_WeightStr(&w);
      const std::string wire = wire_text(w, vx::autostr_len(w));
      vx::autostr_free(w);
      char field[3];
      std::snprintf(field, sizeof field, "%02d", id);
      ok = vx::protocol::is_weight_reply(wire, field);
    }
    ++m_done;
    --m_left;
    progress(rate, id, r, ok);
    return ok;
  }

  void progress(std::int32_t rate, int id, vx::Result r, bool ok) {
    const double taken = std::chrono::duration<double>(Clock::now() - m_start).count();
    const double per = m_done > 0 ? taken / m_done : kAttemptWorstS;
    const double left = m_left * per;
    char what[128];
    std::snprintf(what, sizeof what, "%s  address %2d  %s taken, ~%s left (at most %s)",
                  rate_text(rate).c_str(), id, duration_text(taken).c_str(),
                  duration_text(left).c_str(), duration_text(m_left * kAttemptWorstS).c_str());
    if (!bar()) {
      const char* result = ok             ? "answered"
                           : r == vx::kOk ? "a reply, not well-formed"
                                          : "no answer";
      char line[160];
      std::snprintf(line, sizeof line, "scan: %s, address %2d: %s", rate_text(rate).c_str(), id,
                    result);
      note(line);
      return;
    }
    constexpr int kWidth = 24;
    const double total = m_done + m_left;
    const int filled = total > 0 ? static_cast<int>(kWidth * m_done / total) : kWidth;
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(kWidth - filled), '.') + "] " + what;
    if (ok) line += "  answered";
    const std::size_t pad = m_s.line_len > line.size() ? m_s.line_len - line.size() : 0;
    m_s.io().out << '\r' << line << std::string(pad, ' ') << std::flush;
    m_s.line_len = line.size();
    if (ok) m_s.end_line();  // keep the line that found it
  }

  // "  9600 baud", or what a raw device server's line runs at.
  std::string rate_text(std::int32_t rate) const {
    if (m_raw) return "device server's rate";
    char buf[24];
    std::snprintf(buf, sizeof buf, "%6d baud", static_cast<int>(rate));
    return buf;
  }

  std::string found_text(std::int32_t rate) const {
    std::string s =
        m_raw ? std::string("the device server's rate") : std::to_string(rate) + " baud";
    s += std::string(", address") + (m_found.size() > 1 ? "es " : " ");
    for (std::size_t i = 0; i < m_found.size(); ++i) {
      s += (i > 0 ? ", " : "") + std::to_string(m_found[i]);
    }
    return s;
  }

  int stopped() {
    m_s.close();
    m_s.end_line();
    const double taken = std::chrono::duration<double>(Clock::now() - m_start).count();
    std::string message =
        "scan stopped after " + duration_text(taken) + "; " + describe(m_s.place()) + " closed";
    return m_s.fail_with(kExitInterrupted, message);
  }

  int report(std::int32_t rate) {
    const Options& opt = m_s.opt();
    const double taken = std::chrono::duration<double>(Clock::now() - m_start).count();
    if (opt.json) {
      Json j = m_s.object({{"found", !m_found.empty()}});
      j["rate"] =
          m_found.empty() || m_raw ? Json(nullptr) : Json(rate);  // a raw server's is its own
      j["addresses"] = m_found;
      j["seconds"] = rounded(taken, 1);
      m_s.emit_json(j);
    }
    if (m_found.empty()) {
      std::string rates;
      for (const std::int32_t r : m_rates) rates += (rates.empty() ? "" : ",") + std::to_string(r);
      rates = m_raw ? "the device server's rate" : rates + " baud";
      return m_s.fail_with(
          kExitNotFound,
          "nothing answered on " + describe(m_s.place()) + " at " + rates + " and addresses " +
              std::to_string(opt.scan_first) + "-" + std::to_string(opt.scan_last) +
              "; check the cable (a null-modem where the indicator needs one), that the " +
              "indicator is on and that its serial output answers commands");
    }
    if (!opt.json) {
      m_s.io().out << "found: " << found_text(rate) << " (" << duration_text(taken) << " min:s)\n";
    }
    return 0;
  }

  Session& m_s;
  bool m_raw;                   // a raw device server: the addresses alone
  std::int32_t m_openRate = 0;  // the rate the port is open at; 0 when it is not
  std::vector<std::int32_t> m_rates;
  std::vector<int> m_found;
  long m_ids_after = 0;  // addresses of the range but the given one
  long m_done = 0;
  long m_left = 0;
  Clock::time_point m_start;
};

}  // namespace

int run_scan(Session& s) {
  return Scan(s).run();
}

}  // namespace vxctl
