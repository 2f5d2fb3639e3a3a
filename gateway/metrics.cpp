/*
 * Renders indicator snapshots and gateway counters as one Prometheus text page, keeping nothing
 * between calls. The format wants the samples of a family together under its HELP and TYPE lines,
 * so the snapshots are walked again for each per-indicator family instead of once overall. Label
 * values pass through label and sample values through number before the Writer appends them to its
 * stream.
 */
#include "gateway/metrics.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace vx::gateway {

namespace {

// Escapes what would break a quoted label value: a backslash or quote gets a backslash in front,
// and a newline, which would end the sample line, becomes a backslash and an n.
std::string label(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

std::string number(double v) {
  // The shortest text that reads back as v.
  char text[64];
  // 0.25 is exact at six digits, but 1234567 reads 1.23457e+06 there and needs seven. Seventeen
  // digits are enough for any finite IEEE double, so the loop ends with an exact text.
  for (int digits = 6; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, v);
    if (std::strtod(text, nullptr) == v) break;
  }
  return text;
}

class Writer {
 public:
  // help goes out unescaped, so it must stay on one line and hold no backslash.
  void family(const char* name, const char* type, const char* help) {
    m_out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // labels are the finished pairs without braces, their values already escaped; an empty string
  // leaves the braces out.
  void sample(const std::string& name, const std::string& labels, double value) {
    m_out << name;
    if (!labels.empty()) m_out << '{' << labels << '}';
    m_out << ' ' << number(value) << '\n';
  }
  std::string text() const { return m_out.str(); }

 private:
  std::ostringstream m_out;
};

// The pair comes without braces so that callers can append more, such as an outcome or a result.
std::string of(const Snapshot& s) {
  return "indicator=\"" + label(s.config.id) + "\"";
}

}  // namespace

std::string metrics_text(const std::vector<Snapshot>& all, const GatewayCounters& g) {
  Writer w;
  w.family("vxd_indicator_polls_total", "counter", "Polls of the indicator, by outcome.");
  for (const Snapshot& s : all) {
    // Counts are written as doubles, which hold whole numbers exactly up to 2^53.
    w.sample("vxd_indicator_polls_total", of(s) + ",outcome=\"ok\"",
             static_cast<double>(s.polls_ok));
    w.sample("vxd_indicator_polls_total", of(s) + ",outcome=\"failed\"",
             static_cast<double>(s.polls_failed));
  }
  w.family("vxd_indicator_poll_failures_total", "counter",
           "Failed polls of the indicator, by result code.");
  for (const Snapshot& s : all) {
    // An indicator with an empty failures map adds no sample here, though the family's header is
    // still written.
    for (const auto& [result, count] : s.failures) {
      w.sample("vxd_indicator_poll_failures_total",
               of(s) + ",result=\"" + std::to_string(result) + "\"", static_cast<double>(count));
    }
  }
  w.family("vxd_indicator_exchange_seconds", "histogram",
           "Time of one weight exchange with the indicator.");
  for (const Snapshot& s : all) {
    // The snapshot counts each bucket separately while the format wants running totals: 5, 2 and 1
    // go out as 5, 7 and 8.
    std::uint64_t cumulative = 0;
    for (std::size_t k = 0; k < kExchangeBounds.size(); ++k) {
      cumulative += s.exchange.buckets[k];
      w.sample("vxd_indicator_exchange_seconds_bucket",
               of(s) + ",le=\"" + number(kExchangeBounds[k]) + "\"",
               static_cast<double>(cumulative));
    }
    // Taken from count and not from the running total, so that it equals the _count sample below,
    // as the format requires. With 8 in the bounded buckets and a count of 9, one exchange was
    // longer than the last bound.
    w.sample("vxd_indicator_exchange_seconds_bucket", of(s) + ",le=\"+Inf\"",
             static_cast<double>(s.exchange.count));
    w.sample("vxd_indicator_exchange_seconds_sum", of(s), s.exchange.sum);
    w.sample("vxd_indicator_exchange_seconds_count", of(s), static_cast<double>(s.exchange.count));
  }
  w.family("vxd_indicator_last_success_timestamp_seconds", "gauge",
           "Unix time of the last good reading; 0 before the first.");
  for (const Snapshot& s : all) {
    // Before the first good poll there is no success time to convert, so the 0 is chosen
    // explicitly.
    const double t =
        s.polls_ok == 0
            ? 0
            : std::chrono::duration<double>(s.last_success_wall.time_since_epoch()).count();
    w.sample("vxd_indicator_last_success_timestamp_seconds", of(s), t);
  }
  w.family("vxd_indicator_online", "gauge", "1 while the indicator answers.");
  for (const Snapshot& s : all) w.sample("vxd_indicator_online", of(s), s.online ? 1 : 0);
  w.family("vxd_line_discarded_bytes_total", "counter",
           "Bytes thrown away before a frame, left over from an earlier reply, by line.");
  std::map<std::string, long long> discarded;  // the line's count, as its indicators saw it
  for (const Snapshot& s : all) {
    // Indicators on one line each carry a copy of the same line-wide count, taken at different
    // moments. The largest is kept, not the sum: copies of 40 and 42 give 42, not 82. A new entry
    // starts at 0, so a line that discarded nothing still gets its sample.
    long long& n = discarded[s.config.line()];
    if (s.line_discarded > n) n = s.line_discarded;
  }
  for (const auto& [line, n] : discarded) {
    w.sample("vxd_line_discarded_bytes_total", "line=\"" + label(line) + "\"",
             static_cast<double>(n));
  }
  w.family("vxd_indicators", "gauge", "Indicators configured.");
  w.sample("vxd_indicators", "", static_cast<double>(all.size()));
  w.family("vxd_mqtt_connected", "gauge", "1 while connected to the broker.");
  w.sample("vxd_mqtt_connected", "", g.mqtt_connected ? 1 : 0);
  w.family("vxd_mqtt_reconnects_total", "counter", "Connections to the broker after the first.");
  w.sample("vxd_mqtt_reconnects_total", "", static_cast<double>(g.mqtt_reconnects));
  w.family("vxd_mqtt_messages_published_total", "counter", "Messages handed to the broker.");
  w.sample("vxd_mqtt_messages_published_total", "", static_cast<double>(g.mqtt_published));
  w.family("vxd_mqtt_publishes_dropped_total", "counter",
           "Messages dropped and never sent, by cause: libmosquitto's refusal, or outbox_full "
           "for a reply past the outbox's limit.");
  // Causes are map keys, so no label set appears twice in the family; with no drops recorded there
  // is only the header.
  for (const auto& [cause, count] : g.mqtt_dropped) {
    w.sample("vxd_mqtt_publishes_dropped_total", "cause=\"" + label(cause) + "\"",
             static_cast<double>(count));
  }
  w.family("vxd_mqtt_outbox_messages", "gauge", "Messages waiting in the outbox for the broker.");
  w.sample("vxd_mqtt_outbox_messages", "", static_cast<double>(g.mqtt_waiting));
  w.family("vxd_commands_total", "counter",
           "Commands from every face (MQTT, HTTP, Modbus), by result code.");
  // Result codes are printed as numbers and need no escaping, unlike the cause and reason texts.
  for (const auto& [result, count] : g.commands) {
    w.sample("vxd_commands_total", "result=\"" + std::to_string(result) + "\"",
             static_cast<double>(count));
  }
  w.family("vxd_http_streams", "gauge", "Event streams open.");
  w.sample("vxd_http_streams", "", static_cast<double>(g.http_streams));
  w.family("vxd_http_refused_total", "counter",
           "HTTP requests refused: busy (every thread taken), streams (max_streams open), "
           "host (a Host header not of this gateway).");
  for (const auto& [reason, count] : g.http_refused) {
    w.sample("vxd_http_refused_total", "reason=\"" + label(reason) + "\"",
             static_cast<double>(count));
  }
  w.family("vxd_uptime_seconds", "gauge", "Seconds since vxd started.");
  w.sample("vxd_uptime_seconds", "", g.uptime_s);
  return w.text();
}

}  // namespace vx::gateway
