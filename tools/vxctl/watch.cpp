// watch: a line per poll for recording weighings, in text, csv or ndjson. The line comes back
// by itself when it is lost (the layer's recovery), each loss and each recovery told once in
// the records; a failed poll never makes the next come sooner than the interval.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include "connection/result_codes.h"
#include "tools/vxctl/commands.h"

namespace vxctl {

namespace {

using Clock = std::chrono::steady_clock;
using vx::indicator::LineNote;

// The least wait after a failed poll when no interval is given: a line that fails at once
// (its port gone) must not turn the watch into a loop.
constexpr long kFailedPollPauseMs = 100;

std::string csv_header() {
  std::string h = "time,weight,value,unit";
  for (const char* name : kFlagNames) h += std::string(",") + name;
  return h + ",result,message";
}

std::string text_line(const std::string& time, const Reading& reading) {
  return time + "  " + visible_trimmed(reading.text) + "  " + Session::value_text(reading) + "  " +
         Session::flags_text(reading);
}

std::string csv_line(const std::string& time, const Reading& reading) {
  std::string line = time + "," + csv_field(visible_trimmed(reading.text)) + ",";
  if (reading.parsed) {
    line += (reading.value.sign == '-' ? "-" : "") + std::string(reading.value.number) + "," +
            reading.value.unit;
  } else {
    line += ",";
  }
  for (const bool flag : reading.flags) line += flag ? ",1" : ",0";
  return line + ",0,";
}

const char* note_event(const LineNote& note) {
  return note.kind == LineNote::Kind::kLost ? "line lost" : "line recovered";
}

// A note of the recovery as its own record, between the polls it came between.
std::string note_line(const Options& opt, const Session& s, const std::string& time,
                      const LineNote& note) {
  if (opt.format == WatchFormat::kNdjson) {
    Json j = s.object({{"time", time}, {"event", note_event(note)}});
    if (note.kind == LineNote::Kind::kRecovered) j["seconds"] = rounded(note.seconds, 1);
    j["note"] = note.words;
    return vx::indicator::dump(j);
  }
  if (opt.format == WatchFormat::kCsv) {
    std::string line = time + ",,,";
    for (int i = 0; i < kFlagCount; ++i) line += ",";
    return line + ",," + csv_field(std::string(note_event(note)) + ": " + note.words);
  }
  return time + "  " + note_event(note) + ": " + note.words;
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
  long losses = 0;
  vx::Result last_failure = vx::kOk;
  s.indicator().set_recovery({true, 100, 5000});
  // in_place_ok: a reading, which a terminal shows in place of the last; record: a poll's
  // object, which a trace wraps with its exchanges (a note has none of its own).
  const auto print = [&](const std::string& line, bool in_place_ok, const Json* record) {
    if (record != nullptr && opt.trace) {
      s.emit_json(*record);
    } else if (in_place && in_place_ok) {
      // Spaces wipe what a longer line left.
      const std::size_t pad = s.line_len > line.size() ? s.line_len - line.size() : 0;
      out << '\r' << line << std::string(pad, ' ') << std::flush;
      s.line_len = line.size();
    } else {
      s.end_line();
      out << line << '\n' << std::flush;
    }
  };
  while (!stop_requested() && (opt.count == 0 || polls < opt.count)) {
    const Clock::time_point poll_start = Clock::now();
    Reading reading;
    const vx::Result r = s.read_weight(&reading);
    if (stop_requested() && r != vx::kOk) break;  // an interrupted poll is not the indicator's
    ++polls;
    const std::string time = vx::indicator::iso_time(std::chrono::system_clock::now());
    for (const LineNote& note : s.indicator().take_notes()) {
      if (note.kind == LineNote::Kind::kLost) ++losses;
      print(note_line(opt, s, time, note), false, nullptr);
    }
    std::string line;
    Json record;  // ndjson
    if (r != vx::kOk) {
      ++failed;
      last_failure = r;
      const std::string message = s.failure_words();
      if (opt.format == WatchFormat::kNdjson) {
        record = s.object({{"time", time}, {"poll", polls}});
        vx::indicator::add_failure(record, r, message);
        line = vx::indicator::dump(record);
      } else if (opt.format == WatchFormat::kCsv) {
        line = time + ",,,";
        for (int i = 0; i < kFlagCount; ++i) line += ",";
        line += "," + std::to_string(r) + "," + csv_field(message);
      } else {
        line = time + "  error " + message;
      }
    } else {
      ++succeeded;
      if (opt.format == WatchFormat::kNdjson) {
        record = s.object({{"time", time}, {"poll", polls}});
        record.update(vx::indicator::reading_json(reading));
        record["result"] = 0;
        line = vx::indicator::dump(record);
      } else if (opt.format == WatchFormat::kCsv) {
        line = csv_line(time, reading);
      } else {
        line = text_line(time, reading);
      }
    }
    print(line, r == vx::kOk, record.is_null() ? nullptr : &record);
    // After a failure the interval at least, and while the line is lost until its next
    // attempt is due.
    Clock::time_point next = poll_start + std::chrono::milliseconds(opt.interval_ms);
    if (r != vx::kOk) {
      next = std::max({next, poll_start + std::chrono::milliseconds(kFailedPollPauseMs),
                       Clock::now() + std::chrono::milliseconds(s.indicator().retry_in_ms())});
    }
    pause_ms(std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count());
  }
  s.close();
  s.end_line();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  char summary[160];
  std::snprintf(summary, sizeof summary, "watch: %ld polls, %ld failed, in %.1f s (%.1f polls/s); ",
                polls, failed, seconds, seconds > 0 ? polls / seconds : 0.0);
  std::string lost;
  if (losses > 0) {
    lost =
        "the line was lost " + std::to_string(losses) + (losses == 1 ? " time" : " times") + "; ";
  }
  s.io().err << summary << lost << describe(s.place()) << " closed\n" << std::flush;
  // Gaps in a record are worth a code of their own: the reader knows to look for them.
  if (failed == 0) return 0;
  return succeeded == 0 ? exit_code(last_failure) : kExitGaps;
}

}  // namespace vxctl
