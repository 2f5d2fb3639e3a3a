// weight, key, select and the two records; watch and scan have files of their own.
#include "tools/vxctl/commands.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "connection/result_codes.h"

namespace vxctl {

namespace {

namespace ind = vx::indicator;

// The record's fields by name as its JSON has them, in the order of the wire.
void print_batching(std::ostream& out, const Json& record) {
  // The buffer holds 64 bytes and snprintf cuts to fit, so a long name shortens its line instead
  // of overrunning.
  for (const auto& [name, value] : record.items()) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-12s %6lld\n", name.c_str(), value.get<long long>());
    out << line;
  }
}

void print_system(std::ostream& out, const Json& record) {
  // Six settings to a row: a record of 8 entries prints as a row of 6 and a row of 2, and an empty
  // record prints nothing.
  constexpr std::size_t kPerRow = 6;
  std::string row;
  std::size_t i = 0;
  for (const auto& [name, value] : record.items()) {
    char cell[32];
    // The first cell of a row gets one leading space and the others two. Numbers are right-aligned
    // and values left-aligned, so the columns line up for values of up to three characters.
    std::snprintf(cell, sizeof cell, "%s%3s: %-3lld", i % kPerRow == 0 ? " " : "  ", name.c_str(),
                  value.get<long long>());
    row += cell;
    // A row ends at i = 5, 11 and so on; the second test flushes a short last row, which would
    // otherwise be lost.
    if (i % kPerRow == kPerRow - 1 || i + 1 == record.size()) {
      // The value's padding leaves blanks at the end of the row. A colon is always in the row, so
      // the search finds a character to keep.
      row.erase(row.find_last_not_of(' ') + 1);
      out << row << '\n';
      row.clear();
    }
    ++i;
  }
}

// get: read and print. set: the indicator layer reads, changes and sends, and with --verify
// reads back and compares; printed is what was sent.
int run_record(Session& s, bool batching, bool set) {
  ind::Indicator& indicator = s.indicator();
  // Masked with set, so a get never takes the verify paths below.
  const bool verify = set && s.opt().verify;
  Json sent;
  vx::Result r = vx::kOk;
  if (batching) {
    ind::Batching record;
    std::vector<ind::Change> changes(s.opt().batching_set.begin(), s.opt().batching_set.end());
    r = set ? indicator.write_batching(changes, verify, &record) : indicator.read_batching(&record);
    sent = ind::batching_json(record);
  } else {
    ind::System record;
    std::vector<ind::Change> changes(s.opt().system_set.begin(), s.opt().system_set.end());
    r = set ? indicator.write_system(changes, verify, &record) : indicator.read_system(&record);
    sent = ind::system_json(record);
  }
  // A mismatch goes on past this point because the record was sent and the JSON can list what
  // differs. Any other failure leaves no record worth printing.
  if (r != vx::kOk && r != ind::kMismatch) return s.fail();
  if (s.opt().json) {
    Json j = s.object(sent);
    if (verify) {
      // With --verify the JSON carries the comparison either way: an empty list when the records
      // agree, the indicator's mismatches when they don't.
      ind::add_verify(
          j, batching ? ind::Record::kBatching : ind::Record::kSystem,
          r == vx::kOk ? std::vector<ind::Mismatch>() : indicator.last_failure().mismatches);
    }
    s.emit_json(j);
  } else if (r == vx::kOk) {
    s.io().out << (batching ? "batching record" : "system settings")
               << (!set     ? ":\n"
                   : verify ? " sent and read back the same:\n"
                            : " sent:\n");
    (batching ? print_batching : print_system)(s.io().out, sent);
  }
  // A mismatch still ends as a failure, after its JSON is out. In text mode nothing has been
  // printed for it before this.
  return r == vx::kOk ? 0 : s.fail();
}

void print_reading(Session& s, const Reading& reading) {
  if (s.opt().json) {
    s.emit_json(s.object(ind::reading_json(reading)));
    return;
  }
  s.io().out << "weight  " << visible_trimmed(reading.text) << '\n'
             << "value   " << Session::value_text(reading) << '\n'
             << "flags   " << Session::flags_text(reading) << '\n';
}

}  // namespace

// Get and set share one function, which looks at the command again to tell them apart. A command
// without a row, such as kScan, kPorts or kDoctor, ends in kExitUsage, so a new command that needs
// the open port must be added to the table.
int run_on_open_port(Session& s) {
  static const struct {
    Command command;
    int (*run)(Session&);
  } kRuns[] = {
      {Command::kWeight, run_weight},
      {Command::kWatch, run_watch},
      {Command::kKey, run_key},
      {Command::kSelect, run_select},
      {Command::kBatchingGet, run_batching},
      {Command::kBatchingSet, run_batching},
      {Command::kSystemGet, run_system},
      {Command::kSystemSet, run_system},
  };
  for (const auto& r : kRuns) {
    if (r.command == s.opt().command) return r.run(s);
  }
  return kExitUsage;
}

int run_weight(Session& s) {
  if (!s.opt().stable) {
    Reading reading;
    if (s.read_weight(&reading) != vx::kOk) return s.fail();
    print_reading(s, reading);
    return 0;
  }
  // Must outlive the wait and the message below, since both ask stop_requested().
  const StopOnSignals stop;
  // -1 means the interval was not given and becomes 100 ms; an explicit 0 is kept.
  const long interval = s.opt().interval_ms >= 0 ? s.opt().interval_ms : 100;
  ind::StableRead seen;
  const vx::Result r =
      s.indicator().read_stable(s.opt().timeout_s * 1000, interval, &seen, [](long ms) {
        // Asked both before and after the pause: a signal that comes during the pause then ends
        // the wait without one more poll.
        if (stop_requested()) return false;
        pause_ms(ms);
        return !stop_requested();
      });
  if (r == vx::kOk) {
    print_reading(s, seen.reading);
    return 0;
  }
  // Only a load that never settled gets kExitUnstable and the message with the last reading; a
  // failed exchange goes the usual way through fail().
  if (r != ind::kNotStable) return s.fail();
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", seen.seconds);
  return s.fail_with(
      kExitUnstable,
      std::string(seen.stopped || stop_requested() ? "stopped" : "no stable reading") + " after " +
          std::to_string(seen.polls) + " polls in " + took + " from " + describe(s.place()) +
          "; the last: " + visible_trimmed(seen.reading.text) +
          " with stable 0; let the load settle or give a longer --timeout");
}

int run_key(Session& s) {
  const ind::KeyRow& k = ind::key_row(s.opt().key);
  // The table row gives both the key to press and the word shown for it, so the output names the
  // key that was sent.
  if (s.indicator().press(k.key) != vx::kOk) return s.fail();
  if (s.opt().json) {
    s.emit_json(s.object({{"key", k.word}, {"result", 0}}));
  } else {
    s.io().out << "key " << k.word << ": the indicator answered\n";
  }
  return 0;
}

int run_select(Session& s) {
  if (s.indicator().select(s.opt().code) != vx::kOk) return s.fail();
  if (s.opt().json) {
    s.emit_json(s.object({{"selected", s.opt().code}, {"result", 0}}));
  } else {
    s.io().out << "batching " << s.opt().code << " is the current one\n";
  }
  return 0;
}

int run_batching(Session& s) {
  return run_record(s, true, s.opt().command == Command::kBatchingSet);
}

int run_system(Session& s) {
  return run_record(s, false, s.opt().command == Command::kSystemSet);
}

}  // namespace vxctl
