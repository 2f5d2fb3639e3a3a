/*
 * Runs the vxd journal commands: the arguments are parsed and checked as a whole, the journal's
 * file is found from them or the configuration, the process takes on the file owner's ids, and
 * only then is the journal opened and one action run on it. That order matters, because opening
 * can create files beside the database. Results go to one stream and problems to another, and the
 * returned number is the exit status. Time text is read into a start and a length, so that an
 * upper bound can cover the whole day, minute or second it names.
 */
#include "gateway/journal_cli.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include "gateway/cli.h"
#include "gateway/config.h"
#include "gateway/journal.h"
#include "indicator/json.h"

namespace vx::gateway {

const char kJournalHelp[] =
    "usage: vxd journal verify [--db FILE | --config FILE]\n"
    "       vxd journal show ID [--db FILE | --config FILE]\n"
    "       vxd journal export --format csv|ndjson [--since ID|TIME] [--until ID|TIME]\n"
    "                          [--indicator ID] [--db FILE | --config FILE]\n"
    "       vxd journal prune [--days N] [--now TIME] [--db FILE | --config FILE]\n"
    "The journal is [journal] path of the configuration (--config FILE, default\n"
    "/etc/vxd/vxd.toml; /var/lib/vxd/journal.db when neither says), or --db FILE.\n"
    "  verify   recompute the chain from the oldest record kept; print the first record\n"
    "           that does not match or the first ids missing, and exit 65; 0 when whole\n"
    "  show     print record ID as JSON\n"
    "  export   print the records, oldest first, as CSV with a header row or as one JSON\n"
    "           object a line; --since and --until take an id or an ISO 8601 time in UTC\n"
    "           (2027-01-02, 2027-01-02T10:11:12.345Z) and include both ends\n"
    "  prune    remove the delivered records older than N days (default [journal]\n"
    "           retention_days) before TIME (default now), as vxd does each hour\n"
    "Exit status: 0 done, 64 a refused command line, 65 a broken chain, 66 no such journal\n"
    "or record, 73 not a vxd journal or a newer one, 74 an I/O error, 78 a configuration\n"
    "refused.\n";

namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Reads exactly n digits starting at position at; on false *out is untouched. Callers ask for at
// most 4 digits, so the int cannot overflow.
bool digits(const std::string& s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long days_from_civil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end, so January and February
  // belong to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: January
  // 0000 gives y = -1, era -1 and yoe 399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  // The fraction gives the days before the month in a year starting in March: 0 for March, 31 for
  // April, 61 for May.
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool whole_number(const std::string& s, std::uint64_t* out) {
  // Any 19 digits fit in 64 bits, so strtoull below cannot overflow; longer text is refused,
  // leading zeros included.
  if (s.empty() || s.size() > 19) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return true;
}

// An id or a time: where a range of records starts or ends.
struct Bound {
  bool given = false;
  // Once given is set, an empty time is what marks the bound as an id.
  std::uint64_t id = 0;  // when not a time
  std::string time;      // normalised ISO 8601 with ms, compared as text
};

// Digits alone are taken as an id before a time is tried, so 2027 means record 2027, not the year.
bool parse_bound(const std::string& text, bool until, Bound* b) {
  b->given = true;
  if (whole_number(text, &b->id)) return true;
  system_clock::time_point at;
  // The length of the unit the text names: as an upper bound 10:11 becomes 10:11:59.999, while a
  // time with milliseconds has a span of 1 ms and stays as it is.
  milliseconds span{};
  if (!parse_utc(text, &at, &span)) return false;
  // --until 2027-01-02 takes in that whole day.
  b->time = indicator::iso_time(until ? at + span - milliseconds(1) : at);
  return true;
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b becomes "a""b".
std::string csv_field(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

std::string csv_row(const JournalRecord& r) {
  // An absent value or result becomes an empty field, which keeps it apart from a real 0.
  const std::string value = r.value ? indicator::Json(*r.value).dump() : std::string();
  const std::string result = r.result ? std::to_string(*r.result) : std::string();
  std::string row = std::to_string(r.id);
  // The order here must match kCsvHeader, column for column after the id.
  for (const std::string* f : {&r.kind, &r.indicator, &r.time, &r.weight, &value, &r.unit, &r.sign,
                               &r.flags, &r.trigger, &r.by, &r.cmd, &result, &r.hash}) {
    row += ',' + csv_field(*f);
  }
  return row + "\r\n";
}

constexpr const char* kCsvHeader =
    "id,kind,indicator,time,weight,value,unit,sign,flags,trigger,by,cmd,result,hash\r\n";

struct Args {
  std::string verb;
  std::string db, config;
  bool config_given = false;
  std::string show;  // show's ID
  std::string format;
  Bound since, until;
  std::string indicator;
  // Optional because 0 is a meaningful choice; unset falls back to the configured retention.
  std::optional<int> days;
  std::optional<system_clock::time_point> now;
};

// Takes the options in one pass, then makes the checks that need the whole line. On false *error
// is set and *a may be partly filled.
bool parse_args(const std::vector<std::string>& args, Args* a, std::string* error) {
  if (args.empty()) {
    *error = "vxd journal needs verify, show, export or prune; see vxd journal --help";
    return false;
  }
  a->verb = args[0];
  if (a->verb != "verify" && a->verb != "show" && a->verb != "export" && a->verb != "prune") {
    *error = "vxd journal " + a->verb + ": give verify, show, export or prune";
    return false;
  }
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& o = args[i];
    // The id may stand before or after the options. A second bare word is not taken here and ends
    // as an unknown option.
    if (a->verb == "show" && a->show.empty() && !o.empty() && o[0] != '-') {
      a->show = o;
      continue;
    }
    const bool known = o == "--db" || o == "--config" ||
                       (a->verb == "export" && (o == "--since" || o == "--until" ||
                                                o == "--indicator" || o == "--format")) ||
                       (a->verb == "prune" && (o == "--days" || o == "--now"));
    if (!known) {
      *error = "vxd journal " + a->verb + ": unknown option " + o + "; see vxd journal --help";
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = o + " needs a value; see vxd journal --help";
      return false;
    }
    // Stepping past the value keeps the loop from reading it as an option or as show's id.
    const std::string& v = args[++i];
    if (o == "--db") {
      a->db = v;
    } else if (o == "--config") {
      a->config = v;
      a->config_given = true;
    } else if (o == "--since" || o == "--until") {
      if (!parse_bound(v, o == "--until", o == "--since" ? &a->since : &a->until)) {
        *error = o + " " + v + ": give an id or a time in UTC, as in 2027-01-02T10:11:12Z";
        return false;
      }
    } else if (o == "--indicator") {
      a->indicator = v;
    } else if (o == "--format") {
      if (v != "csv" && v != "ndjson") {
        *error = "--format " + v + ": give csv or ndjson";
        return false;
      }
      a->format = v;
    } else if (o == "--days") {
      std::uint64_t n = 0;
      if (!whole_number(v, &n) || n > 36500) {
        *error = "--days " + v + ": give 0..36500 (0 keeps everything)";
        return false;
      }
      a->days = static_cast<int>(n);
    } else {
      // Only --now is left, since the known test let nothing else through. The start of the unit
      // is used, so a bare date means its midnight.
      system_clock::time_point at;
      milliseconds span{};
      if (!parse_utc(v, &at, &span)) {
        *error = "--now " + v + ": give a time in UTC, as in 2027-01-02T10:11:12Z";
        return false;
      }
      a->now = at;
    }
  }
  if (!a->db.empty() && a->config_given) {
    *error = "give --db FILE or --config FILE, not both";
    return false;
  }
  std::uint64_t id = 0;
  // A missing id is still the empty string, which whole_number refuses, so this covers both a
  // missing and a malformed one.
  if (a->verb == "show" && !whole_number(a->show, &id)) {
    *error = "vxd journal show needs a record's id, as in vxd journal show 42";
    return false;
  }
  if (a->verb == "export" && a->format.empty()) {
    *error = "vxd journal export needs --format csv or --format ndjson";
    return false;
  }
  return true;
}

int verify(Journal& j, std::ostream& out, std::ostream& err) {
  const JournalCheck c = j.verify();
  if (c.fault) {
    err << j.path() << ": " << c.fault->text << '\n';
    return kExitJournalData;
  }
  // A journal with no records left can still have given out ids, so the last one is reported.
  if (c.records == 0) {
    out << j.path() << ": whole, no records kept (the last id given out is " << c.last_id << ")\n";
  } else {
    out << j.path() << ": whole, records " << c.first_id << " to " << c.last_id << " (" << c.records
        << " records)\n";
  }
  return 0;
}

// Tests everything but an upper id bound, for which export_records stops reading altogether. Both
// ends are included.
bool within(const JournalRecord& r, const Args& a) {
  if (!a.indicator.empty() && r.indicator != a.indicator) return false;
  if (a.since.given && a.since.time.empty() && r.id < a.since.id) return false;
  if (a.since.given && !a.since.time.empty() && r.time < a.since.time) return false;
  // Times are the readings' or commands' own and need not rise with the id, so a late one skips a
  // single record and does not end the export.
  if (a.until.given && !a.until.time.empty() && r.time > a.until.time) return false;
  return true;
}

void export_records(Journal& j, const Args& a, std::ostream& out) {
  // Reading in chunks keeps memory bounded however long the journal is.
  constexpr std::size_t kChunk = 1000;
  if (a.format == "csv") out << kCsvHeader;
  // since() returns ids strictly greater than its argument, so --since 42 starts after 41. An id
  // of 0 is left alone because subtracting would wrap to the largest number. A time bound scans
  // from the start.
  std::uint64_t after =
      a.since.given && a.since.time.empty() && a.since.id > 0 ? a.since.id - 1 : 0;
  while (true) {
    const std::vector<JournalRecord> chunk = j.since(after, kChunk);
    for (const JournalRecord& r : chunk) {
      if (a.until.given && a.until.time.empty() && r.id > a.until.id) return;
      if (!within(r, a)) continue;
      if (a.format == "csv") {
        out << csv_row(r);
      } else {
        out << to_json(r) << '\n';
      }
    }
    // A short chunk is the last one. When the count is an exact multiple of 1000, one more call
    // returns nothing and ends here.
    if (chunk.size() < kChunk) return;
    // Continues from the last record read, printed or not, so filtered records are not fetched
    // again.
    after = chunk.back().id;
  }
}

}  // namespace

// Takes a date, optionally followed by T or a space and hours and minutes, then seconds, then
// exactly three decimals, with or without a final Z. *span receives the length of the smallest
// unit given.
bool parse_utc(const std::string& s, system_clock::time_point* at, milliseconds* span) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  // The size test comes before s[4] and s[7] are read, so short text never indexes past its end.
  if (!digits(s, 0, 4, &y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, &mo) ||
      s[7] != '-' || !digits(s, 8, 2, &d)) {
    return false;
  }
  std::size_t end = s.size();
  // With the Z left out of the count, the accepted lengths are 10, 16, 19 and 23 in either
  // spelling.
  if (end > 10 && s[end - 1] == 'Z') --end;
  *span = std::chrono::hours(24);
  if (end > 10) {
    if (end < 16 || (s[10] != 'T' && s[10] != ' ') || !digits(s, 11, 2, &h) || s[13] != ':' ||
        !digits(s, 14, 2, &mi)) {
      return false;
    }
    *span = std::chrono::minutes(1);
    if (end > 16) {
      if (end < 19 || s[16] != ':' || !digits(s, 17, 2, &sec)) return false;
      *span = std::chrono::seconds(1);
    }
    if (end > 19) {
      if (end != 23 || s[19] != '.' || !digits(s, 20, 3, &ms)) return false;
      *span = milliseconds(1);
    }
  }
  // Second 60 is let through for leap seconds; the sum below carries it into the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  const long long seconds = days_from_civil(y, mo, d) * 86400LL + h * 3600 + mi * 60 + sec;
  *at = system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(seconds) + milliseconds(ms)));
  return true;
}

int run_journal_command(const std::vector<std::string>& args, std::ostream& out,
                        std::ostream& err) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    out << kJournalHelp;
    return 0;
  }
  Args a;
  std::string problem;
  if (!parse_args(args, &a, &problem)) {
    err << "vxd: " << problem << '\n';
    return kExitUsage;
  }
  Config config;
  std::string db = a.db;
  // With --db no configuration is loaded, so config keeps its defaults and prune without --days
  // uses the default retention.
  if (db.empty()) {
    struct stat st {};
    const std::string path = a.config_given ? a.config : kDefaultConfigPath;
    ConfigError e;
    // A file named with --config must load, while the default one may be absent, which leaves the
    // built-in settings in force.
    if ((a.config_given || stat(path.c_str(), &st) == 0) && !load_config(path, &config, &e)) {
      err << e.text() << '\n';
      return kExitConfig;
    }
    db = config.journal.path;
  }
  // Run as root, act as the journal's owner: a -wal or -shm file made now must not be root's,
  // or vxd, running as its own user, could not open the journal again.
  struct stat owner {};
  // Groups go first and the user id last, since changing groups needs the root rights that setuid
  // gives up. A root-owned or absent file changes nothing here.
  if (geteuid() == 0 && stat(db.c_str(), &owner) == 0 && owner.st_uid != 0 &&
      (setgroups(0, nullptr) != 0 || setgid(owner.st_gid) != 0 || setuid(owner.st_uid) != 0)) {
    err << "vxd: cannot act as the owner of " << db << " (" << std::strerror(errno)
        << "); run vxd journal as that user\n";
    return kExitJournalCannot;
  }
  JournalOpenError e;
  std::unique_ptr<Journal> j;
  if (a.verb == "prune") {
    // Pruning writes; it never makes a journal where there is none.
    struct stat st {};
    if (stat(db.c_str(), &st) != 0) {
      err << "vxd: no journal at " << db << " (" << std::strerror(errno)
          << "); give its file with --db FILE\n";
      return kExitJournalNoFile;
    }
    j = Journal::open(db, &e);
  } else {
    j = Journal::open_read(db, &e);
  }
  if (!j) {
    err << "vxd: " << e.message << '\n';
    return e.exit_code;
  }
  if (a.verb == "verify") return verify(*j, out, err);
  if (a.verb == "show") {
    // parse_args has already accepted this text as a number, so the conversion needs no check.
    const std::uint64_t id = std::strtoull(a.show.c_str(), nullptr, 10);
    const std::optional<JournalRecord> r = j->get(id);
    if (!r) {
      err << "vxd: " << db << " holds no record " << id << " (the last id given out is "
          << j->summary().last_id << ")\n";
      return kExitJournalNoFile;
    }
    out << to_json(*r) << '\n';
    return 0;
  }
  if (a.verb == "export") {
    export_records(*j, a, out);
    // A failed write leaves the stream in a failed state, so one test here stands in for a test on
    // each row.
    return out ? 0 : kExitJournalIo;
  }
  const int days = a.days.value_or(config.journal.retention_days);
  std::string cause;
  const std::size_t gone = j->prune(days, a.now.value_or(system_clock::now()), &cause);
  // A count of 0 can mean either nothing to remove or an error, so the cause decides.
  if (!cause.empty()) {
    err << "vxd: " << cause << '\n';
    return kExitJournalIo;
  }
  out << db << ": " << gone << " records removed\n";
  return 0;
}

// Builds the same CSV as the export command but in memory; an empty list gives the header alone.
std::string journal_csv(const std::vector<JournalRecord>& records) {
  std::string out = kCsvHeader;
  for (const JournalRecord& r : records) out += csv_row(r);
  return out;
}

}  // namespace vx::gateway
