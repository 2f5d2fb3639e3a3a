// The command line: what is refused before anything is sent, and what each form means.
#include "tools/vxctl/cli.h"

#include <gtest/gtest.h>

#include "tests/vxctl/vxctl_run.h"
#include "tools/vxctl/session.h"

namespace {

using vxctl::Command;
using vxctl::parse_args;

// One command line that must not parse. The message is compared whole with the parser's error, so
// a change of wording in the parser, or of a limit that the wording quotes, needs the same change
// in the table below.
struct Refused {
  std::vector<std::string> args;
  const char* message;  // the whole error line
};

// Numeric rows mostly stand just outside a range: 0 and 100 for an address of 1..99, 0 and 256 for
// a port of 1..255. The record limits follow from the width of the field, where a minus sign takes
// one character. Five characters hold -9999..99999, so -10000 and 100000 are both one character
// too long; two hold -9..99; one holds 0..9, so setting 52 refuses -1. The last rows cover options
// that are known but do not apply to the command, or that exclude one another.
const Refused kRefused[] = {
    {{}, "no command given; see vxctl --help"},
    {{"frob"}, "unknown command frob; see vxctl --help"},
    {{"--frob", "weight"}, "unknown option --frob; see vxctl --help"},
    {{"-x", "weight"}, "unknown option -x; see vxctl --help"},
    {{"--id", "0", "weight"},
     "--id 0 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id", "100", "weight"},
     "--id 100 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id", "123", "weight"},
     "--id 123 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id", "999", "weight"},
     "--id 999 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id", "1000", "weight"},
     "--id 1000 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id=-5", "weight"},
     "--id -5 is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id", "1x", "weight"},
     "--id 1x is not an indicator address: 1..99"
     " (the frame carries the address in two digits)"},
    {{"--id"}, "--id needs a value"},
    {{"--port", "0", "weight"}, "--port 0 is not a port number: 1..255"},
    {{"--port", "256", "weight"}, "--port 256 is not a port number: 1..255"},
    {{"--rate", "9k6", "weight"}, "--rate 9k6 is not a baud rate: 50..4000000"},
    {{"--port", "2", "--device", "/dev/x", "weight"}, "give either --port or --device, not both"},
    {{"--count", "0", "watch"}, "--count 0 is not a number of polls: 1..1000000000"},
    {{"--count", "3", "weight"}, "--count applies to watch only"},
    {{"--json=1", "weight"}, "--json takes no value"},
    {{"weight", "now"}, "weight takes no arguments"},
    {{"key"}, "key needs one of: null, tare, print-batching, print-result, start, end"},
    {{"key", "zero"},
     "unknown key zero; the keys are: null, tare, print-batching, print-result, start, end"},
    {{"select"}, "select needs one batching code"},
    {{"select", "100000"}, "batching code 100000 does not fit its field: -9999..99999"},
    {{"select", "-10000"}, "batching code -10000 does not fit its field: -9999..99999"},
    {{"batching"}, "batching needs get or set"},
    {{"batching", "put"}, "unknown batching command put; use get or set"},
    {{"batching", "set"}, "batching set needs NAME=VALUE..."},
    {{"batching", "set", "final"}, "final is not NAME=VALUE"},
    {{"batching", "set", "=5"}, "=5 is not NAME=VALUE"},
    {{"batching", "set", "weight=5"},
     "unknown batching value weight; the values are: code, zeroband, optional, preliminary, "
     "final, fall, over, under"},
    {{"batching", "set", "final=100000"},
     "batching value final=100000 does not fit its field: -9999..99999"},
    {{"batching", "set", "under=-10000"},
     "batching value under=-10000 does not fit its field: -9999..99999"},
    {{"batching", "set", "code=1", "fall=abc"},
     "batching value fall=abc does not fit its field: -9999..99999"},
    {{"system", "get", "4"}, "system get takes no arguments"},
    {{"system", "set", "11=1"},
     "no system setting has number 11; the settings are 1..10, 18..24, 40..43 and 50..52"},
    {{"system", "set", "0=1"},
     "no system setting has number 0; the settings are 1..10, 18..24, 40..43 and 50..52"},
    {{"system", "set", "53=1"},
     "no system setting has number 53; the settings are 1..10, 18..24, 40..43 and 50..52"},
    {{"system", "set", "x=1"},
     "no system setting has number x; the settings are 1..10, 18..24, 40..43 and 50..52"},
    {{"system", "set", "1=10"}, "system setting 1=10 does not fit its field of 1 character: 0..9"},
    {{"system", "set", "52=-1"},
     "system setting 52=-1 does not fit its field of 1 character: 0..9"},
    {{"system", "set", "4=100"},
     "system setting 4=100 does not fit its field of 2 characters: -9..99"},
    {{"system", "set", "22=-10"},
     "system setting 22=-10 does not fit its field of 2 characters: -9..99"},
    {{"--interval", "5", "key", "tare"}, "--interval applies to watch and weight --stable only"},
    {{"--interval", "5", "weight"}, "--interval applies to watch and weight --stable only"},
    {{"weight", "--timeout", "3"}, "--timeout applies to weight --stable only"},
    {{"weight", "--stable", "--timeout", "0"}, "--timeout 0 is not a time in seconds: 1..86400"},
    {{"watch", "--interval", "-1"},
     "--interval -1 is not a time between polls in milliseconds: 0..3600000"},
    {{"watch", "--format", "xml"}, "--format xml is not a format: text, csv or ndjson"},
    {{"watch", "--format", "csv", "--json"},
     "--json writes ndjson; give --json or --format, not both"},
    {{"weight", "--format", "csv"}, "--format applies to watch only"},
    {{"batching", "get", "--verify"}, "--verify applies to batching set and system set only"},
    {{"--stable", "watch"}, "--stable applies to weight only"},
    {{"--sim", "--device", "/dev/x", "weight"}, "give either a port or --sim, not both"},
    {{"--sim=1", "weight"}, "--sim takes no value"},
    {{"trace"}, "trace needs a command to run"},
    {{"trace", "trace", "weight"}, "trace cannot trace itself"},
};

// Parses each row without running anything: a row passes when the parse fails and the error equals
// the message to the last character.
TEST(VxctlArgs, RefusedWithTheirMessage) {
  for (const Refused& c : kRefused) {
    const auto r = parse_args(c.args);
    // The rows have no names, so the arguments joined by spaces identify the row in a failure
    // report. For the first row, which has no arguments, this is empty.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_FALSE(r.ok) << joined;
    EXPECT_EQ(r.error, c.message) << joined;
  }
}

// Refused arguments reach nothing: the simulator sees no frame and the exit code is 64.
class VxctlRefused : public SimTest {};

// The cases put the bad value late where they can: in "1=3 17=1" the first assignment is valid and
// only the second names no setting, and in "4=5 5=100" the second value needs three characters. A
// command that sent what it had understood before meeting the bad part would show up here as a
// frame.
TEST_F(VxctlRefused, NothingIsSent) {
  const std::vector<std::vector<std::string>> cases = {
      {"--id", "1000", "weight"},
      {"system", "set", "1=3", "17=1"},
      {"system", "set", "4=5", "5=100"},
      {"batching", "set", "code=1", "under=123456"},
      {"select", "-12345"},
      {"key", "unknown"},
  };
  // The frames are not cleared between cases: they gather over the whole loop and are judged once
  // after it, so the check at the end speaks for the six commands together.
  for (const auto& args : cases) {
    const VxctlRun r = on_sim(args);
    EXPECT_EQ(r.code, vxctl::kExitUsage) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    // This check also guards the next one. With an empty error text find gives npos and size() - 1
    // wraps round to the same value, so the newline check alone would pass on no message at all.
    EXPECT_EQ(r.err.rfind("vxctl: ", 0), 0u) << r.err;
    // The first newline must be the last character, which makes the message exactly one line long.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  }
  // Waits before looking at the list, so that a frame still on its way when the last command
  // returned has time to be counted.
  EXPECT_FALSE(sim.wait_frames(1, 200));
  EXPECT_TRUE(sim.frames().empty());
}

// One result variable is assigned anew by each parse, so nothing carries over from one form to the
// next. The ASSERT on ok comes first each time because the options are worth reading only after a
// parse that succeeded.
TEST(VxctlArgs, AcceptedForms) {
  // Options anywhere, --opt=value, the bt_ prefix, negative numbers that are not options.
  auto r = parse_args({"batching", "set", "bt_under=-9999", "--id=99", "code=99999", "--json"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.command, Command::kBatchingSet);
  EXPECT_EQ(r.options.id, 99);
  EXPECT_TRUE(r.options.json);
  // A batching assignment is kept as the value's place in the record and the number: code is place
  // 0 and under is place 7. The pairs stay in the order typed, so 7 comes before 0 here. The two
  // numbers are the ends of the five character field.
  const std::vector<std::pair<int, std::int32_t>> batching = {{7, -9999}, {0, 99999}};
  EXPECT_EQ(r.options.batching_set, batching);

  r = parse_args({"--rate", "19200", "--port", "12", "select", "-9999"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.options.command, Command::kSelect);
  // A word that starts with a minus sign is taken as a number here, while -x in the table above is
  // refused as an unknown option.
  EXPECT_EQ(r.options.code, -9999);
  EXPECT_EQ(r.options.port, 12);
  EXPECT_EQ(r.options.rate, 19200);

  r = parse_args({"system", "set", "4=-9", "52=9", "22=99"});
  ASSERT_TRUE(r.ok) << r.error;
  // System assignments carry the setting's own number, not its place among the 24, since the
  // numbers have gaps. The values are the largest and smallest that their fields take.
  const std::vector<std::pair<int, std::int32_t>> system = {{4, -9}, {52, 9}, {22, 99}};
  EXPECT_EQ(r.options.system_set, system);

  r = parse_args({"scan", "--rates", "1200,115200", "--ids=7-9"});
  ASSERT_TRUE(r.ok) << r.error;
  // The parentheses round the vector are needed: the macro would otherwise split its arguments at
  // the comma inside the braces.
  EXPECT_EQ(r.options.scan_rates, (std::vector<std::int32_t>{1200, 115200}));
  EXPECT_EQ(r.options.scan_first, 7);
  EXPECT_EQ(r.options.scan_last, 9);

  r = parse_args({"watch", "--format", "ndjson", "--interval", "0"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.json) << "ndjson is the JSON of watch";
  EXPECT_EQ(r.options.interval_ms, 0);

  r = parse_args({"trace", "watch", "--count", "2"});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.options.trace);
  EXPECT_EQ(r.options.command, Command::kWatch);
  EXPECT_EQ(r.options.count, 2);
  EXPECT_EQ(r.options.rate, 9600);  // the default
  EXPECT_EQ(r.options.id, 1);
  // Neither --port nor --device was given in this form, and the --port 12 parsed earlier has left
  // no trace.
  EXPECT_FALSE(r.options.names_port());
}

// Help must win over the checks for missing arguments: "select --help" and "trace --help" would be
// refused for what they lack if those checks came first. It goes to standard output with exit code
// 0. The forms "batching set" and "batching get" share one text, which is why asking about set
// shows a line that starts with get.
TEST(VxctlHelp, EachCommandHasItsOwn) {
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
      {{"--help"}, "usage: vxctl [--port N | --device PATH | --sim] [--rate BAUD] [--id ADDRESS]"},
      {{"-h"}, "usage: vxctl [--port N | --device PATH | --sim] [--rate BAUD] [--id ADDRESS]"},
      {{"weight", "--help"}, "usage: vxctl [options] weight [--stable [--timeout SECONDS]"},
      {{"watch", "--help"}, "usage: vxctl [options] watch [--format text|csv|ndjson]"},
      {{"scan", "--help"}, "usage: vxctl [options] scan [--rates LIST] [--ids FIRST-LAST]"},
      {{"key", "--help"}, "usage: vxctl [options] key null|tare|"},
      {{"select", "--help"}, "usage: vxctl [options] select CODE"},
      {{"batching", "set", "--help"}, "usage: vxctl [options] batching get"},
      {{"system", "--help"}, "usage: vxctl [options] system get"},
      {{"trace", "--help"}, "usage: vxctl [options] trace COMMAND"},
  };
  for (const auto& c : cases) {
    const VxctlRun r = run_vxctl(c.args);
    EXPECT_EQ(r.code, 0) << c.first_line;
    // rfind with position 0 can match only at the start, so this compares the beginning of the
    // output and leaves the rest of the help free to change.
    EXPECT_EQ(r.out.rfind(c.first_line, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
