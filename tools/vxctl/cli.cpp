/*
 * Turns the argument list into checked Options and holds the usage texts. Parsing goes in three
 * steps: options are split from plain words and their values tested, the plain words are read as a
 * command with its arguments, and the options given are then held against that command. The last
 * step has to wait because options may stand before or after the command. The first error stops
 * the parse with one message. A help request relaxes the later steps, since the usage text is then
 * the only result.
 */
#include "tools/vxctl/cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "connection/result_codes.h"
#include "protocol/fields.h"
#include "serial/open.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

namespace {

using vx::indicator::Record;
using vx::protocol::Field;
using vx::protocol::field_rule;

// Limits come from the protocol's field rules, so list options are held to the same ranges as the
// fields. They stay long long so that a parsed number is compared before it is narrowed.
constexpr long long kIdMin = field_rule(Field::kAddress).min;
constexpr long long kIdMax = field_rule(Field::kAddress).max;
constexpr int kPortMin = vx::serial::kMinPortNumber;
constexpr int kPortMax = vx::serial::kMaxPortNumber;
constexpr long long kRateMin = field_rule(Field::kRate).min;
constexpr long long kRateMax = field_rule(Field::kRate).max;

constexpr long kIntervalMax = 3600000;  // one hour
constexpr long kTimeoutMax = 86400;     // one day

// A whole decimal integer within 64 bits; false for anything else.
bool to_integer(const std::string& text, long long* out) {
  // strtoll gives 0 for an empty string with end at the terminator, which would otherwise pass as
  // a valid 0.
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would look like an overflow here.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // All of the text must be consumed: "12x" leaves end at 'x' and is refused. strtoll itself would
  // accept a leading space or plus sign, so those are refused by hand; a minus sign passes and the
  // range is left to the caller.
  if (errno != 0 || *end != '\0' || text[0] == ' ' || text[0] == '+') return false;
  *out = v;
  return true;
}

std::string range(long long lo, long long hi) {
  return std::to_string(lo) + ".." + std::to_string(hi);
}

// "9600,19200" to rates; false for anything else.
bool to_rates(const std::string& text, std::vector<std::int32_t>* out) {
  // Collected apart from the output, so a bad entry late in the list leaves the caller's rates as
  // they were.
  std::vector<std::int32_t> rates;
  std::size_t at = 0;
  // The bound includes text.size() so that a trailing comma is seen. In "9600," the comma is at 4,
  // at becomes 5, the size, and the empty last piece is refused. In "9600,19200" at ends at 11,
  // past the size of 10, and the loop stops with two rates.
  while (at <= text.size()) {
    // With no further comma find returns npos, and min turns that into the end of the text.
    const std::size_t comma = std::min(text.find(',', at), text.size());
    long long v = 0;
    if (!to_integer(text.substr(at, comma - at), &v) || v < kRateMin || v > kRateMax) return false;
    rates.push_back(static_cast<std::int32_t>(v));
    at = comma + 1;
  }
  *out = std::move(rates);
  return true;
}

// "1-99" or "7" to a range of scan addresses.
bool to_ids(const std::string& text, int* first, int* last) {
  // The first dash divides the text, so "-5" has an empty first half and is refused, not read as a
  // negative address. A single "7" becomes the range 7 to 7.
  const std::size_t dash = text.find('-');
  long long a = 0;
  long long b = 0;
  if (dash == std::string::npos) {
    if (!to_integer(text, &a)) return false;
    b = a;
  } else if (!to_integer(text.substr(0, dash), &a) || !to_integer(text.substr(dash + 1), &b)) {
    return false;
  }
  // Testing the low end against the minimum, the high end against the maximum and their order
  // bounds both numbers; "20-10" fails on order. The casts below depend on this test.
  if (a < kIdMin || b > kIdMax || a > b) return false;
  *first = static_cast<int>(a);
  *last = static_cast<int>(b);
  return true;
}

// Good for one run: the words and options seen pile up in its members. It keeps a reference to the
// arguments, so they must outlive it.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : m_args(args) {}

  ParseResult run() {
    // The split comes first because --help and --stable may stand after the command, and both
    // change how the words are judged.
    if (!split()) return fail();
    if (!interpret()) return fail();
    m_result.ok = true;
    return m_result;
  }

 private:
  // The options read so far stay in the result, so ok has to be looked at before they are used.
  ParseResult fail() {
    m_result.ok = false;
    return m_result;
  }
  // Returns false so that a check can store its message and give up in one return statement, all
  // the way up to run().
  bool error(std::string message) {
    m_result.error = std::move(message);
    return false;
  }
  Options& opt() { return m_result.options; }

  // Options may stand anywhere; everything else is the command and its arguments. A word
  // that starts with a single '-' and a digit is a number, not an option.
  bool split() {
    // Goes by index because an option with a separate value also consumes the word after it.
    for (std::size_t i = 0; i < m_args.size(); ++i) {
      const std::string& a = m_args[i];
      // Help is only noted and the loop goes on, so an unknown option or a bad value elsewhere on
      // the line is still refused.
      if (a == "-h" || a == "--help") {
        opt().help = true;
        continue;
      }
      if (a.rfind("--", 0) != 0) {
        // A lone "-" is too short to be an option and is kept as a plain word, while "-x" is
        // refused.
        if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
          return error("unknown option " + a + "; see vxctl --help");
        }
        m_words.push_back(a);
        continue;
      }
      std::string name = a;
      std::string value;
      bool has_value = false;
      // The first '=' ends the name, so a value may hold more of them: "--device=a=b" gives the
      // value "a=b".
      if (const auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      // Switches are tried first and take no value, so "--json=1" is refused where it stands and
      // the word after "--json" is left alone.
      if (bool* flag = switch_of(name)) {
        if (has_value) return error(name + " takes no value");
        *flag = true;
        m_seen.push_back(name);
        continue;
      }
      static const char* const kTakeValue[] = {"--port",  "--device",   "--rate",    "--id",
                                               "--count", "--interval", "--timeout", "--format",
                                               "--rates", "--ids"};
      // An unknown name is refused here, before the following word could be swallowed as its
      // value. option() relies on this list too: its last branch takes whatever name is left as
      // --count.
      if (std::find_if(std::begin(kTakeValue), std::end(kTakeValue),
                       [&](const char* n) { return name == n; }) == std::end(kTakeValue)) {
        return error("unknown option " + name + "; see vxctl --help");
      }
      m_seen.push_back(name);
      if (!has_value) {
        // The next word is taken whatever it starts with, so "--count -3" is refused with the
        // valid range and not as an unknown option.
        if (i + 1 >= m_args.size()) return error(name + " needs a value");
        value = m_args[++i];
      }
      if (!option(name, value)) return false;
    }
    return true;
  }

  // Gives the address of the flag inside m_result, so the caller can set it without a second
  // lookup. Null means the name is not a switch. A new switch needs a line here, and one in
  // check_applies() if it suits some commands only.
  bool* switch_of(const std::string& name) {
    if (name == "--json") return &opt().json;
    if (name == "--sim") return &opt().sim;
    if (name == "--stable") return &opt().stable;
    if (name == "--verify") return &opt().verify;
    if (name == "--probe") return &opt().probe;
    if (name == "--gap-reads") return &opt().gap_reads;
    return nullptr;
  }

  // Tells that an option was given even when its value equals the default: "--timeout 10" leaves
  // timeout_s at 10 but must still be refused with watch.
  bool seen(const char* name) const {
    return std::find(m_seen.begin(), m_seen.end(), name) != m_seen.end();
  }

  // Checks one value and stores it. A repeated option overwrites the earlier value, so the last
  // one counts. The name must come from the list in split().
  bool option(const std::string& name, const std::string& value) {
    long long v = 0;
    if (name == "--format") {
      if (value == "text") {
        opt().format = WatchFormat::kText;
      } else if (value == "csv") {
        opt().format = WatchFormat::kCsv;
      } else if (value == "ndjson") {
        opt().format = WatchFormat::kNdjson;
      } else {
        return error("--format " + value + " is not a format: text, csv or ndjson");
      }
      return true;
    }
    if (name == "--rates") {
      // Both --rate and --rates set this, so it tells that a rate was named, not which option
      // named it.
      opt().rate_given = true;
      if (!to_rates(value, &opt().scan_rates)) {
        return error("--rates " + value + " is not a list of baud rates such as 9600,19200 (each " +
                     range(kRateMin, kRateMax) + ")");
      }
      return true;
    }
    if (name == "--ids") {
      if (!to_ids(value, &opt().scan_first, &opt().scan_last)) {
        return error("--ids " + value + " is not a range of addresses FIRST-LAST within " +
                     range(kIdMin, kIdMax));
      }
      return true;
    }
    if (name == "--device") {
      // An empty device means none was named, as names_port() reads it, so an empty path must not
      // be stored.
      if (value.empty()) return error("--device needs a path");
      if (opt().port != 0) return error("give either --port or --device, not both");
      opt().device = value;
      return true;
    }
    // Parsed once for all the numeric options below. Failure is not reported here, so that each
    // branch can name its own option and range.
    const bool number = to_integer(value, &v);
    if (name == "--port") {
      // The same pair is tested in the --device branch, so the clash is found whichever of the two
      // comes first.
      if (!opt().device.empty()) return error("give either --port or --device, not both");
      if (!number || v < kPortMin || v > kPortMax) {
        return error("--port " + value + " is not a port number: " + range(kPortMin, kPortMax));
      }
      opt().port = static_cast<int>(v);
    } else if (name == "--rate") {
      // The number is checked as a long long and narrowed only after it has passed; the same holds
      // for --id.
      if (!number || !vx::protocol::check_field(Field::kRate, v).ok) {
        return error(vx::indicator::refusal(Field::kRate, name, value));
      }
      opt().rate = static_cast<std::int32_t>(v);
      opt().rate_given = true;
    } else if (name == "--id") {
      if (!number || !vx::protocol::check_field(Field::kAddress, v).ok) {
        return error(vx::indicator::refusal(Field::kAddress, name, value));
      }
      opt().id = static_cast<std::int32_t>(v);
    } else if (name == "--interval") {
      // 0 is a valid interval and differs from the -1 in Options, which stands for no interval
      // given.
      if (!number || v < 0 || v > kIntervalMax) {
        return error("--interval " + value +
                     " is not a time between polls in milliseconds: " + range(0, kIntervalMax));
      }
      opt().interval_ms = static_cast<long>(v);
    } else if (name == "--timeout") {
      if (!number || v < 1 || v > kTimeoutMax) {
        return error("--timeout " + value + " is not a time in seconds: " + range(1, kTimeoutMax));
      }
      opt().timeout_s = static_cast<long>(v);
    } else {  // --count
      // 0 is refused because a count of 0 in Options means running until Ctrl-C. The upper limit
      // still fits a 32-bit long.
      if (!number || v < 1 || v > 1000000000) {
        return error("--count " + value + " is not a number of polls: " + range(1, 1000000000));
      }
      opt().count = static_cast<long>(v);
    }
    return true;
  }

  // Options that belong to some commands only.
  bool check_applies() {
    // Runs after all options and the command are known, because some rows below depend on --stable
    // as well as on the command.
    const Command c = opt().command;
    const bool watch = c == Command::kWatch;
    const bool weight = c == Command::kWeight;
    const bool set = c == Command::kBatchingSet || c == Command::kSystemSet;
    // Each row pairs an option with whether it fits this run and the words for the refusal.
    // Options without a row, such as --json or --rate, are accepted with every command.
    const struct {
      const char* name;
      bool applies;
      const char* where;
    } rules[] = {
        {"--count", watch, "watch only"},
        {"--format", watch, "watch only"},
        {"--stable", weight, "weight only"},
        {"--timeout", weight && opt().stable, "weight --stable only"},
        {"--interval", watch || (weight && opt().stable), "watch and weight --stable only"},
        {"--verify", set, "batching set and system set only"},
        {"--rates", c == Command::kScan, "scan only"},
        {"--ids", c == Command::kScan, "scan only"},
        {"--probe", c == Command::kPorts, "ports only"},
    };
    for (const auto& r : rules) {
      // Only options that were given are judged. "weight --timeout 5" is refused because the
      // --timeout row also needs --stable.
      if (seen(r.name) && !r.applies) return error(std::string(r.name) + " applies to " + r.where);
    }
    if (opt().sim && opt().names_port()) return error("give either a port or --sim, not both");
    // The format starts as text, so it counts as a conflict only when --format was typed: "--json"
    // alone passes, and so does "--json --format ndjson", but "--json --format csv" does not.
    if (watch && opt().json && seen("--format") && opt().format != WatchFormat::kNdjson) {
      return error("--json writes ndjson; give --json or --format, not both");
    }
    // These two lines bring json and format into step for watch, whichever was given. vxctl_main
    // looks at json to decide which stream gets the simulator notice, so "--format ndjson" must
    // set it too.
    if (watch && opt().json) opt().format = WatchFormat::kNdjson;
    if (watch && opt().format == WatchFormat::kNdjson) opt().json = true;
    return true;
  }

  bool interpret() {
    std::size_t at = 0;
    // trace is a prefix, not a command of its own: "trace weight" sets the flag and goes on with
    // weight as the command.
    if (at < m_words.size() && m_words[at] == "trace") {
      opt().trace = true;
      ++at;
      // "trace --help" is let through with the command still kNone, which makes help_text() choose
      // the usage of trace.
      if (at >= m_words.size() && !opt().help) return error("trace needs a command to run");
    }
    // A bare "--help" is complete without a command and leaves kNone for the general usage.
    if (at >= m_words.size()) {
      if (opt().help) return true;
      return error("no command given; see vxctl --help");
    }
    const std::string& word = m_words[at++];
    // Copies the words after the command, so that rest[0] is its first argument whether or not
    // trace came before it.
    const std::vector<std::string> rest(m_words.begin() + static_cast<std::ptrdiff_t>(at),
                                        m_words.end());
    if (!command(word, rest)) return false;
    // With help the fit of options to the command is not tested, so "scan --count 5 --help" still
    // shows the help of scan. The values themselves were already checked in split().
    return opt().help || check_applies();
  }

  // With --help the command's arguments are not required: the help is all that runs.
  bool command(const std::string& word, const std::vector<std::string>& rest) {
    const bool help = opt().help;
    // The commands without arguments.
    static const struct {
      const char* word;
      Command command;
    } kPlain[] = {
        {"weight", Command::kWeight},
        {"watch", Command::kWatch},
        {"scan", Command::kScan},
    };
    // The command is stored before its arguments are judged, so with help a surplus word does no
    // harm to the choice of usage text.
    for (const auto& p : kPlain) {
      if (word != p.word) continue;
      opt().command = p.command;
      if (!rest.empty() && !help) return error(word + " takes no arguments");
      return true;
    }
    if (word == "key") {
      opt().command = Command::kKey;
      if (help) return true;
      if (rest.size() != 1) return error("key needs one of: " + key_names());
      // The table lookup gives null for an unknown word, and the message then lists the words that
      // would have worked.
      if (const vx::indicator::KeyRow* k = vx::indicator::key_by_word(rest[0])) {
        opt().key = k->key;
        return true;
      }
      return error("unknown key " + rest[0] + "; the keys are: " + key_names());
    }
    if (word == "select") {
      opt().command = Command::kSelect;
      if (help) return true;
      if (rest.size() != 1) return error("select needs one batching code");
      long long v = 0;
      // A negative code arrives here as a plain word, because split() lets a dash followed by a
      // digit through: "select -5" is tested as -5 against the field of the select code.
      if (!to_integer(rest[0], &v) || !vx::protocol::check_field(Field::kSelectCode, v).ok) {
        return error(vx::indicator::refusal(Field::kSelectCode, "code", rest[0]));
      }
      opt().code = static_cast<std::int32_t>(v);
      return true;
    }
    // The two records share the get and set grammar and differ in their command values and in how
    // an assignment is read.
    if (word == "batching" || word == "system") {
      const bool batching = word == "batching";
      // With help a missing get or set is no error. The get command stands in for both, since get
      // and set share one usage text.
      if (rest.empty()) {
        if (help) {
          opt().command = batching ? Command::kBatchingGet : Command::kSystemGet;
          return true;
        }
        return error(word + " needs get or set");
      }
      if (rest[0] == "get") {
        opt().command = batching ? Command::kBatchingGet : Command::kSystemGet;
        if (rest.size() > 1 && !help) return error(word + " get takes no arguments");
        return true;
      }
      if (rest[0] == "set") {
        opt().command = batching ? Command::kBatchingSet : Command::kSystemSet;
        if (help) return true;
        if (rest.size() < 2) {
          return error(batching ? "batching set needs NAME=VALUE..."
                                : "system set needs N=VALUE...");
        }
        // Starts at 1 because rest[0] is the word set. The first bad assignment ends the parse,
        // and the good ones are stored in the order given, repeats included.
        for (std::size_t i = 1; i < rest.size(); ++i) {
          if (!(batching ? batching_assignment(rest[i]) : system_assignment(rest[i]))) return false;
        }
        return true;
      }
      // Reached with help as well, so an unknown second word is refused even then.
      return error("unknown " + word + " command " + rest[0] + "; use get or set");
    }
    if (word == "ports" || word == "doctor") {
      opt().command = word == "ports" ? Command::kPorts : Command::kDoctor;
      if (!rest.empty() && !help) return error(word + " takes no arguments");
      return true;
    }
    // interpret() has already taken one trace off the front, so this is the second one in "trace
    // trace weight".
    if (word == "trace") return error("trace cannot trace itself");
    return error("unknown command " + word + "; see vxctl --help");
  }

  // Cuts at the first '=' and refuses an empty name. An empty value passes, as in "code=", and is
  // refused later when it is read as an integer. The outputs are not touched on failure.
  static bool split_assignment(const std::string& a, std::string* name, std::string* value) {
    const auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    *name = a.substr(0, eq);
    *value = a.substr(eq + 1);
    return true;
  }

  bool batching_assignment(const std::string& a) {
    std::string name;
    std::string value;
    if (!split_assignment(a, &name, &value)) return error(a + " is not NAME=VALUE");
    // A view into name, which stays unchanged below: the lookup uses the bare word while the
    // messages show what was typed.
    std::string_view bare = name;
    // Three is the length of "bt_", so "bt_code" and "code" find the same field.
    if (bare.rfind("bt_", 0) == 0) bare.remove_prefix(3);
    const int field = vx::indicator::batching_index(std::string(bare));
    if (field < 0) {
      std::string names;
      for (const char* n : vx::indicator::kBatchingNames) {
        names += std::string(names.empty() ? "" : ", ") + n;
      }
      return error("unknown batching value " + name + "; the values are: " + names);
    }
    long long v = 0;
    // Each change is tested alone as if it were the whole set, so an out-of-range value is refused
    // here and not after the record has been read. The range check is skipped when the text is no
    // integer.
    if (!to_integer(value, &v) ||
        vx::indicator::check_changes(Record::kBatching, {{field, v}}).result != vx::kOk) {
      return error(vx::indicator::refusal(Field::kBatching, name, value));
    }
    opt().batching_set.emplace_back(field, static_cast<std::int32_t>(v));
    return true;
  }

  bool system_assignment(const std::string& a) {
    std::string name;
    std::string value;
    if (!split_assignment(a, &name, &value)) return error(a + " is not N=VALUE");
    long long number = 0;
    // The bounds are tested before the cast, because 4294967297 would otherwise narrow to setting
    // 1. Field::kCount stands for no such setting, so a name that is no number, is out of bounds
    // or is unassigned ends in the same refusal.
    const Field field =
        to_integer(name, &number) && number >= 0 && number <= 1000
            ? vx::indicator::record_field(Record::kSystem, static_cast<std::int32_t>(number))
            : Field::kCount;
    if (field == Field::kCount) {
      return error("no system setting has number " + name + "; the settings are " +
                   vx::indicator::setting_numbers_words());
    }
    long long v = 0;
    // Unlike the batching values, which share one field, each setting has its own, and the refusal
    // below passes that field so its range is the one described.
    if (!to_integer(value, &v) ||
        vx::indicator::check_changes(Record::kSystem, {{static_cast<int>(number), v}}).result !=
            vx::kOk) {
      return error(vx::indicator::refusal(field, name, value));
    }
    opt().system_set.emplace_back(static_cast<int>(number), static_cast<std::int32_t>(v));
    return true;
  }

  static std::string key_names() {
    std::string s;
    // The separator goes before each word except the first, and the words come from the key table
    // itself, so a new key shows up in the messages.
    for (const auto& k : vx::indicator::kKeys) s += std::string(s.empty() ? "" : ", ") + k.word;
    return s;
  }

  const std::vector<std::string>& m_args;
  // The plain words in the order typed, filled by split() and read by interpret().
  std::vector<std::string> m_words;
  std::vector<std::string> m_seen;  // the options given, by name
  ParseResult m_result;
};

}  // namespace

// The temporary parser lives until the result has been copied out, and args outlives it, as its
// reference member requires.
ParseResult parse_args(const std::vector<std::string>& args) {
  return Parser(args).run();
}

std::string help_text(Command command, bool trace) {
  // Ends every usage text. The defaults and ranges here are typed out, not taken from Options or
  // the constants above, so a change to either has to be repeated in these lines; the default rate
  // of 9600 is one such value.
  static const char* const kCommon =
      "Options, before or after the command:\n"
      "  --port N       the port COM<N> (1..255)\n"
      "  --device PATH  a serial device by its path (Linux); on Windows a name such as COM12\n"
      "                 a device server: rfc2217://HOST:PORT or tcp://HOST:PORT\n"
      "  --sim          the built-in simulator (Linux), in place of a port\n"
      "  --rate BAUD    line rate, default 9600\n"
      "  --id ADDRESS   indicator address 1..99 (the frame carries two digits), default 1\n"
      "  --json         machine-readable output of what is read\n"
      "  --gap-reads    reads as the COM server does: each ends on the 20 ms gap after its\n"
      "                 last byte, not as soon as the reply is whole\n"
      "With no port named vxctl runs against its built-in simulator only on a terminal;\n"
      "elsewhere (a pipe, a script, cron) it refuses unless --sim is given.\n"
      "Exit codes: 0 success; 1 the port did not open; 3 a frame was not written whole;\n"
      "4 no reply or one of the wrong length; 10 no stable weight in time; 11 a record read\n"
      "back differs; 12 scan found nothing; 13 watch had failed polls among good ones;\n"
      "64 refused arguments; 70 the built-in simulator did not start; 130 scan stopped by\n"
      "Ctrl-C.\n";
  std::string text;
  // Has no default case, so a compiler that warns about unhandled enumerators can point here when
  // a command is added. Without a case the text would stay empty and only the common part would be
  // printed.
  switch (command) {
    case Command::kNone:
      // The trace flag matters only when no command was given: "trace weight --help" shows the
      // usage of weight.
      if (trace) {
        text =
            "usage: vxctl [options] trace COMMAND ...\n"
            "Runs COMMAND and shows every byte that crossed the line, each way, with its time\n"
            "since the start, control bytes shown as <CR>, <LF>, ... and bytes above 0x7F as\n"
            "<xHH>. Each exchange starts with its operation and result code and says whether\n"
            "its reply was accepted, so a refused reply shows what came back. With --json the\n"
            "exchanges come as a list beside the output.\n\n";
        break;
      }
      text =
          "usage: vxctl [--port N | --device PATH | --sim] [--rate BAUD] [--id ADDRESS] "
          "[--json] COMMAND ...\n\n"
          "Commands:\n"
          "  weight [--stable]        one reading: the weight text, its value and the flags\n"
          "  watch                    poll the weight, one timestamped line each, until Ctrl-C\n"
          "  scan                     find the rate and the address the indicator answers at\n"
          "  key KEY                  press a key: null, tare, print-batching, print-result,\n"
          "                           start, end\n"
          "  select CODE              make batching CODE the current one\n"
          "  batching get             read the batching record\n"
          "  batching set NAME=VALUE  change values of the batching record\n"
          "  system get               read the 24 system settings\n"
          "  system set N=VALUE       change system settings\n"
          "  trace COMMAND ...        run COMMAND and show every byte each way\n"
          "  ports                    the serial ports here and whether each opens now\n"
          "  doctor                   what stands between this machine and a working call\n\n"
          "vxctl COMMAND --help shows the help of one command.\n\n";
      break;
    case Command::kWeight:
      text =
          "usage: vxctl [options] weight [--stable [--timeout SECONDS] [--interval MS]]\n"
          "Fetches the weight once (command KW) and prints the weight text, its value and\n"
          "unit, and the flags zero, tare, gross, hold, low, high and stable (1 on, 0 off).\n"
          "The value is read from the text only where it holds a number and a unit; JSON\n"
          "then gives value, unit and sign, else value null.\n"
          "--stable polls until the stable flag is on and prints that reading; --timeout\n"
          "(default 10 s) ends the wait with exit code 10; --interval paces the polls\n"
          "(default 100 ms).\n\n";
      break;
    case Command::kWatch:
      text =
          "usage: vxctl [options] watch [--format text|csv|ndjson] [--interval MS] [--count N]\n"
          "Polls the weight and writes a line per poll: an ISO-8601 UTC timestamp with\n"
          "milliseconds, the weight text, its value and unit, and the seven flags. csv writes\n"
          "its header once; ndjson (also --json) one object per line. Every line is flushed\n"
          "as written. --interval paces the polls (start to start; default: back to back);\n"
          "--count N stops after N polls. A failed poll is a line with its result code and\n"
          "words, and the watch goes on after the interval, at least 0.1 s. A lost line (a\n"
          "device server restarted, an adapter unplugged) is opened again 0.1 s later, then\n"
          "after twice the last wait up to 5 s until it answers; the loss and the recovery\n"
          "are each told once, as a record of their own (ndjson: \"event\"). On a terminal\n"
          "the text format rewrites one line in place. Ctrl-C or SIGTERM stops it and\n"
          "closes the port; the summary goes to standard error. Exit code 0 when every poll\n"
          "read, 13 when some failed and others read, else the last failure's code.\n\n";
      break;
    case Command::kScan:
      // The rate list repeats kScanRates by hand in the same order, and the address range repeats
      // scan_first and scan_last, so these must be changed together.
      text =
          "usage: vxctl [options] scan [--rates LIST] [--ids FIRST-LAST]\n"
          "Finds the indicator on the port. First a weight request at each rate at the\n"
          "address of --id; at the first rate that gets a well-formed reply, each address\n"
          "of the range. When no rate answers at that address, each address at each rate.\n"
          "--rates: comma-separated, default 9600,19200,38400,57600,115200,4800,2400,1200.\n"
          "--ids: default 1-99. The worst-case time is printed first. On a terminal a\n"
          "progress bar, otherwise a line per request. Ctrl-C stops it (exit 130) and closes\n"
          "the port. Exit code 0 when found, 12 when nothing answered.\n\n";
      break;
    case Command::kKey:
      text =
          "usage: vxctl [options] key null|tare|print-batching|print-result|start|end\n"
          "Presses one key of the indicator (KZ, KT, KB, KC, KS, KP). start waits 3 s for\n"
          "the reply, the others 0.1 s.\n\n";
      break;
    case Command::kSelect:
      text =
          "usage: vxctl [options] select CODE\n"
          "Makes the batching with this code the current one (command HE). CODE: -9999..99999.\n\n";
      break;
    // One text serves both commands; command() counts on that when it picks get for "batching
    // --help".
    case Command::kBatchingGet:
    case Command::kBatchingSet:
      text =
          "usage: vxctl [options] batching get\n"
          "       vxctl [options] batching set [--verify] NAME=VALUE...\n"
          "get reads the batching record from the indicator (HT). set reads it, changes the\n"
          "named values and sends the whole record back (HA), then prints what was sent.\n"
          "--verify reads the record again after sending it and compares it field by field;\n"
          "a difference names the fields with the values sent and read back (exit code 11).\n"
          "NAME: code, zeroband, optional, preliminary, final, fall, over, under (a bt_\n"
          "prefix is allowed). VALUE: -9999..99999.\n\n";
      break;
    case Command::kSystemGet:
    case Command::kSystemSet:
      // The setting numbers are put in at run time from the same words that system_assignment()
      // uses in its refusal, so the two lists agree.
      text =
          "usage: vxctl [options] system get\n"
          "       vxctl [options] system set [--verify] N=VALUE...\n"
          "get reads the 24 system settings from the indicator (ST). set reads them, changes\n"
          "the numbered settings and sends all of them back (SF), then prints what was sent.\n"
          "--verify reads them again after sending and compares each setting; a difference\n"
          "names the settings with the values sent and read back (exit code 11).\n"
          "N: " +
          vx::indicator::setting_numbers_words() +
          ". VALUE: 0..9, or -9..99 for the two-character\n"
          "settings 4, 5, 18, 19, 21 and 22.\n\n";
      break;
    case Command::kPorts:
      text = ports_help();
      break;
    case Command::kDoctor:
      text = doctor_help();
      break;
  }
  return text + kCommon;
}

}  // namespace vxctl
