// weight, key, select and the two records; watch and scan have files of their own.
#include "tools/vxctl/commands.h"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "connection/result_codes.h"

namespace vxctl {

namespace {

struct Field {
  std::string name;
  long long value;
};
using Record = std::vector<Field>;

using BatchingGet = vx::Result (CVX::*)(vx::Long*);
using BatchingPut = vx::Result (CVX::*)(vx::Long);

// The batching values in wire order, bt_under through its 64-bit property.
const BatchingGet kBatchingGet[kBatchingFields] = {
    &CVX::get_bt_code,  &CVX::get_bt_zeroband, &CVX::get_bt_optional, &CVX::get_bt_preliminary,
    &CVX::get_bt_final, &CVX::get_bt_fall,     &CVX::get_bt_over,     nullptr};
const BatchingPut kBatchingPut[kBatchingFields] = {
    &CVX::put_bt_code,  &CVX::put_bt_zeroband, &CVX::put_bt_optional, &CVX::put_bt_preliminary,
    &CVX::put_bt_final, &CVX::put_bt_fall,     &CVX::put_bt_over,     nullptr};

Record batching_record(CVX& cvx) {
  Record record;
  for (int i = 0; i < kBatchingFields; ++i) {
    long long value = 0;
    const BatchingGet get = kBatchingGet[i];
    if (get == nullptr) {
      vx::LongLong v = 0;
      cvx.get_bt_under(&v);
      value = v;
    } else {
      vx::Long v = 0;
      (cvx.*get)(&v);
      value = v;
    }
    record.push_back({kBatchingNames[i], value});
  }
  return record;
}

void put_batching(CVX& cvx, const Options& opt) {
  for (const auto& [field, value] : opt.batching_set) {
    const BatchingPut put = kBatchingPut[field];
    if (put == nullptr) {
      cvx.put_bt_under(value);
    } else {
      (cvx.*put)(value);
    }
  }
}

Record system_record(CVX& cvx) {
  Record record;
  for (int n = 1; n <= 52; ++n) {
    vx::Long v = 0;
    if (setting_width(n) != 0 && cvx.get_SystemSettings(n, &v) == vx::kOk) {
      record.push_back({std::to_string(n), v});
    }
  }
  return record;
}

void put_system(CVX& cvx, const Options& opt) {
  for (const auto& [number, value] : opt.system_set) cvx.put_SystemSettings(number, value);
}

void print_batching(std::ostream& out, const Record& record) {
  for (const Field& f : record) {
    char line[64];
    std::snprintf(line, sizeof line, "  %-12s %6lld\n", f.name.c_str(), f.value);
    out << line;
  }
}

void print_system(std::ostream& out, const Record& record) {
  constexpr std::size_t kPerRow = 6;
  std::string row;
  for (std::size_t i = 0; i < record.size(); ++i) {
    char cell[32];
    std::snprintf(cell, sizeof cell, "%s%3s: %-3lld", i % kPerRow == 0 ? " " : "  ",
                  record[i].name.c_str(), record[i].value);
    row += cell;
    if (i % kPerRow == kPerRow - 1 || i + 1 == record.size()) {
      row.erase(row.find_last_not_of(' ') + 1);
      out << row << '\n';
      row.clear();
    }
  }
}

// What a record command needs to know of its record.
struct RecordKind {
  const char* noun;     // "batching record", "system settings"
  const char* differs;  // the verb that agrees with it
  const char* upload_name;
  vx::Result (CVX::*upload)();
  const char* download_name;
  vx::Result (CVX::*download)();
  Record (*read)(CVX&);
  void (*put)(CVX&, const Options&);
  void (*print)(std::ostream&, const Record&);
  const char* field_word;  // how a mismatch names a field: "final", "setting 4"
};

const RecordKind kBatching = {"batching record",
                              "differs",
                              "UploadBatchingSettings",
                              &CVX::UploadBatchingSettings,
                              "DownloadBatchingSettings",
                              &CVX::DownloadBatchingSettings,
                              batching_record,
                              put_batching,
                              print_batching,
                              ""};
const RecordKind kSystem = {"system settings",
                            "differ",
                            "UploadSystemSettings",
                            &CVX::UploadSystemSettings,
                            "DownloadSystemSettings",
                            &CVX::DownloadSystemSettings,
                            system_record,
                            put_system,
                            print_system,
                            "setting "};

// get: upload and print. set: upload, change, download, print what was sent; with --verify
// upload again and compare field by field.
int run_record(Session& s, const RecordKind& kind, bool set) {
  CVX& cvx = s.cvx();
  if (const vx::Result r = s.call(kind.upload_name, kind.upload); r != vx::kOk) {
    return s.fail(r, kind.upload_name);
  }
  if (set) {
    kind.put(cvx, s.opt());
    if (const vx::Result r = s.call(kind.download_name, kind.download); r != vx::kOk) {
      return s.fail(r, kind.download_name);
    }
  }
  const Record sent = kind.read(cvx);
  const bool verify = set && s.opt().verify;
  std::vector<std::pair<Field, long long>> mismatches;  // sent, received
  if (verify) {
    if (const vx::Result r = s.call(kind.upload_name, kind.upload); r != vx::kOk) {
      return s.fail(r, std::string(kind.upload_name) + " (reading back to verify)");
    }
    const Record back = kind.read(cvx);
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].value != back[i].value) mismatches.emplace_back(sent[i], back[i].value);
    }
  }
  if (s.opt().json) {
    Json j;
    s.begin_object(j);
    for (const Field& f : sent) j.field(f.name, f.value);
    if (verify) {
      j.field("verified", mismatches.empty());
      j.key("mismatches").begin_array();
      for (const auto& [f, received] : mismatches) {
        j.begin_object().field("field", f.name).field("sent", f.value);
        j.field("received", received).end_object();
      }
      j.end_array();
    }
    j.end_object();
    s.emit_json(j.str());
  } else if (mismatches.empty()) {
    s.io().out << kind.noun
               << (!set     ? ":\n"
                   : verify ? " sent and read back the same:\n"
                            : " sent:\n");
    kind.print(s.io().out, sent);
  }
  if (mismatches.empty()) return 0;
  std::string message =
      std::string("the ") + kind.noun + " read back " + kind.differs + " from what was sent: ";
  for (std::size_t i = 0; i < mismatches.size(); ++i) {
    const auto& [f, received] = mismatches[i];
    if (i > 0) message += "; ";
    message += kind.field_word + f.name + " sent " + std::to_string(f.value) + ", read back " +
               std::to_string(received);
  }
  return s.fail_with(kExitMismatch, message);
}

void print_reading(Session& s, const Reading& reading) {
  if (s.opt().json) {
    Json j;
    s.begin_object(j);
    Session::reading_json(j, reading);
    j.end_object();
    s.emit_json(j.str());
    return;
  }
  s.io().out << "weight  " << visible_trimmed(reading.weight) << '\n'
             << "value   " << Session::value_text(reading) << '\n'
             << "flags   " << Session::flags_text(reading) << '\n';
}

}  // namespace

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
    if (const vx::Result r = s.read_weight(&reading); r != vx::kOk) {
      return s.fail(r, "UpdateWeightStr");
    }
    print_reading(s, reading);
    return 0;
  }
  using Clock = std::chrono::steady_clock;
  const StopOnSignals stop;
  const long interval = s.opt().interval_ms >= 0 ? s.opt().interval_ms : 100;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::seconds(s.opt().timeout_s);
  Reading reading;
  long polls = 0;
  while (true) {
    const Clock::time_point poll_start = Clock::now();
    if (const vx::Result r = s.read_weight(&reading); r != vx::kOk) {
      return s.fail(r, "UpdateWeightStr");
    }
    ++polls;
    if (reading.flags[kFlagCount - 1] == 1) {
      print_reading(s, reading);
      return 0;
    }
    const Clock::time_point next = poll_start + std::chrono::milliseconds(interval);
    if (stop_requested() || next >= deadline) break;
    pause_ms(std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count());
    if (stop_requested()) break;
  }
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s",
                std::chrono::duration<double>(Clock::now() - start).count());
  return s.fail_with(kExitUnstable,
                     std::string(stop_requested() ? "stopped" : "no stable reading") + " after " +
                         std::to_string(polls) + " polls in " + took + " from " +
                         describe(s.place()) + "; the last: " + visible_trimmed(reading.weight) +
                         " with stable 0; let the load settle or give a longer --timeout");
}

int run_key(Session& s) {
  const KeyCommand& k = key_command(s.opt().key);
  if (const vx::Result r = s.call(k.operation, k.press); r != vx::kOk) {
    return s.fail(r, k.operation);
  }
  if (s.opt().json) {
    Json j;
    s.begin_object(j);
    j.field("key", k.word).field("result", 0).end_object();
    s.emit_json(j.str());
  } else {
    s.io().out << "key " << k.word << ": the indicator answered\n";
  }
  return 0;
}

int run_select(Session& s) {
  const vx::Result r = s.cvx().BatchingSetCurrent(s.opt().code);
  s.record("BatchingSetCurrent", r);
  if (r != vx::kOk) return s.fail(r, "BatchingSetCurrent");
  if (s.opt().json) {
    Json j;
    s.begin_object(j);
    j.field("selected", static_cast<long long>(s.opt().code)).field("result", 0).end_object();
    s.emit_json(j.str());
  } else {
    s.io().out << "batching " << s.opt().code << " is the current one\n";
  }
  return 0;
}

int run_batching(Session& s) {
  return run_record(s, kBatching, s.opt().command == Command::kBatchingSet);
}

int run_system(Session& s) {
  return run_record(s, kSystem, s.opt().command == Command::kSystemSet);
}

}  // namespace vxctl
