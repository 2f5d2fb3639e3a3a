// The journal on disk: bytes per record once the WAL is checkpointed, against the record's own
// JSON; appends per second with synchronous = FULL, against the disk's own write-and-fdatasync
// of the same folder, in turns. Prints the rows as JSON lines for bench/render.py.
//   journal_bench --dir FOLDER [--quick]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "gateway/journal.h"
#include "indicator/json.h"

using namespace vx::gateway;
using Clock = std::chrono::steady_clock;

namespace {

// Appends weighing records to a fresh journal in turns of ten with raw durable writes of similar
// JSON, then fills the journal up to its record count and measures the closed file. The helpers
// above main build the records, reduce the timings and print one JSON row per figure. The order
// matters: the timed appends come first and also count towards the size figure, and the journal
// has to be closed before its file is measured. A failing step prints an error row and main
// returns 1.
constexpr const char* kGroup = "vxd's journal of weighings";

// The index varies the record: eight indicator names in rotation and 997 weights in steps of 0.5.
// For i = 10 it gives silo3, 1005.0 and the trigger "request".
JournalRecord typical(int i) {
  JournalRecord r;
  r.kind = "weighing";
  r.indicator = "silo" + std::to_string(i % 8 + 1);
  r.time = vx::indicator::iso_time(std::chrono::system_clock::now());
  const double v = 1000.0 + (i % 997) * 0.5;
  char w[32];
  // Width 8 pads with leading spaces, so 1005.0 becomes two spaces and six characters, and the
  // text keeps one length over the whole range of 1000.0 to 1498.0.
  std::snprintf(w, sizeof w, "%8.1f", v);
  r.weight = w;
  r.value = v;
  r.unit = "kg";
  r.sign = "+";
  r.flags = R"({"stable":1,"zero":0,"net":0})";
  r.trigger = i % 2 ? "auto" : "request";
  r.by = "mes/line4/replies";
  return r;
}

// Sorts its own copy, so the caller's samples keep their order. An even count gives the upper of
// the two middle values (500 samples, index 250), and an empty vector gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The index is rounded down: 500 samples give 495, the fifth largest, while the 50 of a quick run
// give 49, which is simply the maximum.
double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

std::string fixed(double v, int digits) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", digits, v);
  return b;
}

void emit(const std::string& figure, const std::string& measured, const std::string& reference,
          const std::string& compare, const vx::indicator::Json& values) {
  vx::indicator::Json j;
  j["group"] = kGroup;
  j["figure"] = figure;
  j["measured"] = measured;
  j["reference"] = reference;
  j["compare"] = compare;
  j["target"] = "show";
  j["status"] = "shown";
  j["note"] = "";
  j["values"] = values;
  // endl flushes, so a row already printed reaches the reader even if a later step ends the run.
  std::cout << vx::indicator::dump(j) << std::endl;
}

// Keeps the same keys as emit, with values an empty object, so that a reader of the rows meets one
// shape for results and errors.
void error_row(const std::string& figure, const std::string& why) {
  vx::indicator::Json j;
  j["group"] = kGroup;
  j["figure"] = figure;
  j["measured"] = "could not run";
  j["reference"] = "";
  j["compare"] = "";
  j["target"] = "";
  j["status"] = "error";
  j["note"] = why;
  j["values"] = vx::indicator::Json::object();
  std::cout << vx::indicator::dump(j) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--quick") {
      quick = true;
    } else if (a == "--dir" && i + 1 < argc) {
      // The value is consumed here by the extra increment. A --dir in last place fails the test
      // above and ends in the usage branch.
      dir = argv[++i];
    } else {
      std::cerr << "usage: journal_bench --dir FOLDER [--quick]\n";
      return 2;
    }
  }
  if (dir.empty()) {
    std::cerr << "usage: journal_bench --dir FOLDER [--quick]\n";
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(dir) / "journal-bench";
  // Records left by an earlier run would be counted in the file size. Just the journal-bench
  // subfolder is removed, not the folder the caller named.
  fs::remove_all(folder);
  fs::create_directories(folder);
  const std::string path = (folder / "journal.db").string();
  const int records = quick ? 1000 : 20000;
  // Has to be a multiple of ten, as the turns below are timed / 10, and smaller than records,
  // which include the timed appends.
  const int timed = quick ? 50 : 500;

  // Appends and the disk's own durable write, in turns of ten, so both see the same disk.
  JournalOpenError e;
  auto journal = Journal::open(path, &e);
  if (!journal) {
    error_row("appends per second, synchronous = FULL", e.message);
    return 1;
  }
  const std::string raw_path = (folder / "raw").string();
  // With O_APPEND the file grows on each write, so fdatasync has the new length to make durable as
  // well as the data.
  const int raw = ::open(raw_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (raw < 0) {
    error_row("appends per second, synchronous = FULL", "cannot create " + raw_path);
    return 1;
  }
  std::vector<double> append_ms, sync_ms;
  std::size_t json_bytes = 0;
  int appended = 0;
  std::string cause;
  for (int turn = 0; turn < timed / 10; ++turn) {
    for (int k = 0; k < 10; ++k) {
      // The record is built before the clock starts and its JSON is sized after it stops, so the
      // sample holds the append alone.
      JournalRecord r = typical(appended);
      const auto t0 = Clock::now();
      if (!journal->append(&r, &cause)) {
        error_row("appends per second, synchronous = FULL", cause);
        return 1;
      }
      append_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      json_bytes += to_json(r).size();
      ++appended;
    }
    for (int k = 0; k < 10; ++k) {
      const std::string line = to_json(typical(k)) + "\n";
      const auto t0 = Clock::now();
      // A short write counts as a failure, and fdatasync is reached only after a full one. Both
      // calls lie inside the timed span.
      if (write(raw, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
          fdatasync(raw) != 0) {
        error_row("appends per second, synchronous = FULL", "the raw write failed");
        return 1;
      }
      sync_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  ::close(raw);
  // The rate comes from the summed samples and not from wall time, so the raw turns in between do
  // not lower it: 500 appends totalling 2000 ms give 250/s.
  const double total_append = [&] {
    double s = 0;
    for (double v : append_ms) s += v;
    return s;
  }();
  const double total_sync = [&] {
    double s = 0;
    for (double v : sync_ms) s += v;
    return s;
  }();
  const double per_s = appended / (total_append / 1000);
  const double sync_per_s = sync_ms.size() / (total_sync / 1000);
  emit("appends per second, synchronous = FULL (" + std::to_string(appended) + ", one at a time)",
       fixed(per_s, 0) + "/s; median " + fixed(median(append_ms), 2) + " ms, p99 " +
           fixed(p99(append_ms), 2) + " ms",
       "the same folder's write of the record's JSON + fdatasync: " + fixed(sync_per_s, 0) +
           "/s; median " + fixed(median(sync_ms), 2) + " ms",
       fixed(per_s / sync_per_s, 2) + "x its rate",
       {{"appends_per_s", per_s},
        {"append_median_ms", median(append_ms)},
        {"append_p99_ms", p99(append_ms)},
        {"fdatasync_per_s", sync_per_s},
        {"fdatasync_median_ms", median(sync_ms)}});

  // The rest untimed, then the size once closed: the last connection checkpoints the WAL.
  for (; appended < records; ++appended) {
    // The index runs on from the timed part, 500 to 19999 in a full run, so the journal ends with
    // exactly the number of records that the size is divided by.
    JournalRecord r = typical(appended);
    if (!journal->append(&r, &cause)) {
      error_row("journal size per record", cause);
      return 1;
    }
    json_bytes += to_json(r).size();
  }
  // Destroying the journal closes it. Measured earlier, the database file could lack pages still
  // held in the WAL, which is why a -wal file that is not empty is refused next.
  journal.reset();
  if (fs::exists(path + "-wal") && fs::file_size(path + "-wal") > 0) {
    error_row("journal size per record", "the WAL was not checkpointed on close");
    return 1;
  }
  const double bytes = static_cast<double>(fs::file_size(path));
  // The file's fixed overhead is shared out too, so it weighs more on the 1000 records of a quick
  // run than on 20000.
  const double per_record = bytes / records;
  const double json_per_record = static_cast<double>(json_bytes) / records;
  emit("journal size per record (" + std::to_string(records) + " records, WAL checkpointed)",
       fixed(per_record, 0) + " bytes/record (" + fixed(bytes / 1e6, 2) + " MB)",
       "the record's JSON as published: " + fixed(json_per_record, 0) + " bytes",
       fixed(per_record / json_per_record, 2) + "x the JSON",
       {{"bytes_per_record", per_record},
        {"file_bytes", bytes},
        {"records", records},
        {"json_bytes_per_record", json_per_record}});
  // Reached on success only. The error returns leave the folder behind, and the next run clears it
  // at its start.
  fs::remove_all(folder);
  return 0;
}
