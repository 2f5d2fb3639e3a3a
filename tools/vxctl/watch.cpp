// watch: a line per poll for recording weighings, in text, csv or ndjson.
#include <chrono>
#include <cstdio>

#include "connection/result_codes.h"
#include "tools/vxctl/commands.h"

namespace vxctl {

namespace {

using Clock = std::chrono::steady_clock;

std::string csv_header() {
  std::string h = "time,weight,value,unit";
  for (const char* name : kFlagNames) h += std::string(",") + name;
  return h + ",result";
}

std::string text_line(const std::string& time, const Reading& reading) {
  return time + "  " + visible_trimmed(reading.weight) + "  " + Session::value_text(reading) +
         "  " + Session::flags_text(reading);
}

std::string csv_line(const std::string& time, const Reading& reading) {
  std::string line = time + "," + csv_field(visible_trimmed(reading.weight)) + ",";
  if (reading.parsed) {
    line += (reading.value.sign == '-' ? "-" : "") + std::string(reading.value.number) + "," +
            reading.value.unit;
  } else {
    line += ",";
  }
  for (const int flag : reading.flags) line += "," + std::to_string(flag);
  return line + ",0";
}

}  // namespace

int run_watch(Session& s) {
  const Options& opt = s.opt();
  std::ostream& out = s.io().out;
  const StopOnSignals stop;
  const Clock::time_point start = Clock::now();
  // On a terminal the text format is a live view: one line rewritten in place.
  const bool in_place = s.io().tty && opt.format == WatchFormat::kText;
  if (opt.format == WatchFormat::kCsv) out << csv_header() << '\n' << std::flush;
  long polls = 0;
  long failed = 0;
  long succeeded = 0;
  vx::Result last_failure = vx::kOk;
  while (!stop_requested() && (opt.count == 0 || polls < opt.count)) {
    const Clock::time_point poll_start = Clock::now();
    Reading reading;
    const vx::Result r = s.read_weight(&reading);
    if (stop_requested() && r != vx::kOk) break;  // an interrupted poll is not the indicator's
    ++polls;
    const std::string time = iso8601_utc(std::chrono::system_clock::now());
    std::string line;
    if (r != vx::kOk) {
      ++failed;
      last_failure = r;
      const std::string message =
          failure_message(r, opt, s.place(), "UpdateWeightStr", opt.rate, {}, s.cvx().LastLoss());
      if (opt.format == WatchFormat::kNdjson) {
        Json j;
        s.begin_object(j);
        j.field("time", time).field("poll", polls).field("result", static_cast<long long>(r));
        j.field("error", message).end_object();
        line = j.str();
      } else if (opt.format == WatchFormat::kCsv) {
        line = time + ",,,";
        for (int i = 0; i < kFlagCount; ++i) line += ",";
        line += "," + std::to_string(r);
      } else {
        line = time + "  error " + message;
      }
    } else {
      ++succeeded;
      if (opt.format == WatchFormat::kNdjson) {
        Json j;
        s.begin_object(j);
        j.field("time", time).field("poll", polls);
        Session::reading_json(j, reading);
        j.field("result", 0).end_object();
        line = j.str();
      } else if (opt.format == WatchFormat::kCsv) {
        line = csv_line(time, reading);
      } else {
        line = text_line(time, reading);
      }
    }
    if (opt.trace && opt.format == WatchFormat::kNdjson) {
      s.emit_json(line);
    } else if (in_place && r == vx::kOk) {
      // Spaces wipe what a longer line left.
      const std::size_t pad = s.line_len > line.size() ? s.line_len - line.size() : 0;
      out << '\r' << line << std::string(pad, ' ') << std::flush;
      s.line_len = line.size();
    } else {
      s.end_line();
      out << line << '\n' << std::flush;
    }
    if (opt.interval_ms > 0) {
      const auto next = poll_start + std::chrono::milliseconds(opt.interval_ms);
      pause_ms(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    }
  }
  s.close();
  s.end_line();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char summary[160];
  std::snprintf(summary, sizeof summary, "watch: %ld polls, %ld failed, in %.1f s (%.1f polls/s); ",
                polls, failed, seconds, seconds > 0 ? polls / seconds : 0.0);
  s.io().err << summary << describe(s.place()) << " closed\n" << std::flush;
  return succeeded == 0 && failed > 0 ? exit_code(last_failure) : 0;
}

}  // namespace vxctl
