// vxd journal verify|export|show|prune: the journal read (and pruned) from the command line.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "gateway/journal.h"

namespace vx::gateway {

extern const char kJournalHelp[];

// Runs "vxd journal ARGS..." (args without "journal") and gives its exit status.
int run_journal_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// An ISO 8601 time in UTC, as precise as written: "2027-01-02", "2027-01-02T10:11",
// "2027-01-02T10:11:12", "2027-01-02T10:11:12.345", each with or without a final Z. *span is
// how long the time as written lasts (a day, a minute, a second, a millisecond).
bool parse_utc(const std::string& text, std::chrono::system_clock::time_point* at,
               std::chrono::milliseconds* span);

// The records as export --format csv prints them, the header row first: what
// GET /api/weighings gives with Accept: text/csv too.
std::string journal_csv(const std::vector<JournalRecord>& records);

}  // namespace vx::gateway
