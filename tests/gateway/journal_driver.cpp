// Drives the journal from a test script, one command a line on standard input, one answer a
// line on standard output: the script holds it open while it fills or frees a disk.
//   open PATH                 ok | refused CODE MESSAGE
//   append INDICATOR VALUE [TIME]   id N | error CAUSE      (TIME ISO 8601; default now)
//   burst N                   id N, one line per record as it is committed
//   deliver ID                ok
//   close                     ok
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>

#include "gateway/journal.h"
#include "gateway/journal_cli.h"
#include "indicator/json.h"

using namespace vx::gateway;

int main() {
  std::unique_ptr<Journal> journal;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "open") {
      std::string path;
      in >> path;
      JournalOpenError e;
      journal = Journal::open(path, &e);
      if (journal) {
        std::cout << "ok" << std::endl;
      } else {
        std::cout << "refused " << e.exit_code << ' ' << e.message << std::endl;
      }
    } else if (verb == "append" && journal) {
      JournalRecord r;
      double value = 0;
      std::string when;
      in >> r.indicator >> value >> when;
      auto t = std::chrono::system_clock::now();
      std::chrono::milliseconds span{};
      if (!when.empty() && !parse_utc(when, &t, &span)) {
        std::cout << "error bad time " << when << std::endl;
        continue;
      }
      r.kind = "weighing";
      r.time = vx::indicator::iso_time(t);
      std::ostringstream w;
      w << value;
      r.weight = w.str();
      r.value = value;
      r.unit = "kg";
      r.sign = value < 0 ? "-" : "+";
      r.flags = "stable";
      r.trigger = "request";
      r.by = "driver, \"test\"";
      std::string cause;
      if (journal->append(&r, &cause)) {
        std::cout << "id " << r.id << std::endl;
      } else {
        std::cout << "error " << cause << std::endl;
      }
    } else if (verb == "burst" && journal) {
      int n = 0;
      in >> n;
      for (int i = 0; i < n; ++i) {
        JournalRecord r;
        r.kind = "weighing";
        r.indicator = "burst";
        r.time = vx::indicator::iso_time(std::chrono::system_clock::now());
        r.weight = std::to_string(i);
        r.value = i;
        std::string cause;
        if (journal->append(&r, &cause)) {
          std::cout << "id " << r.id << std::endl;
        } else {
          std::cout << "error " << cause << std::endl;
        }
      }
    } else if (verb == "deliver" && journal) {
      std::uint64_t id = 0;
      in >> id;
      journal->mark_delivered(id);
      std::cout << "ok" << std::endl;
    } else if (verb == "close") {
      journal.reset();
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "error unknown " << line << std::endl;
    }
  }
  return 0;
}
