#include "tools/vxctl/cli.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "protocol/commands.h"
#include "tools/vxctl/doctor.h"
#include "tools/vxctl/ports.h"

namespace vxctl {

const char* const kBatchingNames[kBatchingFields] = {"code",  "zeroband", "optional", "preliminary",
                                                     "final", "fall",     "over",     "under"};

namespace {

constexpr std::int32_t kIdMin = 1;
constexpr std::int32_t kIdMax = 999;
constexpr int kPortMin = 1;
constexpr int kPortMax = 255;
constexpr std::int32_t kRateMin = 50;
constexpr std::int32_t kRateMax = 4000000;

struct KeyName {
  const char* name;
  Key key;
};
constexpr KeyName kKeys[] = {
    {"null", Key::kNull},
    {"tare", Key::kTare},
    {"print-batching", Key::kPrintBatching},
    {"print-result", Key::kPrintResult},
    {"start", Key::kStart},
    {"end", Key::kEnd},
};

// A whole decimal integer within 64 bits; false for anything else.
bool to_integer(const std::string& text, long long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == ' ' || text[0] == '+') return false;
  *out = v;
  return true;
}

std::string range(long long lo, long long hi) {
  return std::to_string(lo) + ".." + std::to_string(hi);
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : m_args(args) {}

  ParseResult run() {
    if (!split()) return fail();
    if (!interpret()) return fail();
    m_result.ok = true;
    return m_result;
  }

 private:
  ParseResult fail() {
    m_result.ok = false;
    return m_result;
  }
  bool error(std::string message) {
    m_result.error = std::move(message);
    return false;
  }
  Options& opt() { return m_result.options; }

  // Options may stand anywhere; everything else is the command and its arguments. A word
  // that starts with a single '-' and a digit is a number, not an option.
  bool split() {
    for (std::size_t i = 0; i < m_args.size(); ++i) {
      const std::string& a = m_args[i];
      if (a == "-h" || a == "--help") {
        opt().help = true;
        continue;
      }
      if (a.rfind("--", 0) != 0) {
        if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
          return error("unknown option " + a + "; see vxctl --help");
        }
        m_words.push_back(a);
        continue;
      }
      std::string name = a;
      std::string value;
      bool has_value = false;
      if (const auto eq = a.find('='); eq != std::string::npos) {
        name = a.substr(0, eq);
        value = a.substr(eq + 1);
        has_value = true;
      }
      if (name == "--json") {
        if (has_value) return error("--json takes no value");
        opt().json = true;
        continue;
      }
      const bool takes_value = name == "--port" || name == "--device" || name == "--rate" ||
                               name == "--id" || name == "--count";
      if (!takes_value) return error("unknown option " + name + "; see vxctl --help");
      if (!has_value) {
        if (i + 1 >= m_args.size()) return error(name + " needs a value");
        value = m_args[++i];
      }
      if (!option(name, value)) return false;
    }
    return true;
  }

  bool option(const std::string& name, const std::string& value) {
    long long v = 0;
    if (name == "--device") {
      if (value.empty()) return error("--device needs a path");
      if (opt().port != 0) return error("give either --port or --device, not both");
      opt().device = value;
      return true;
    }
    const bool number = to_integer(value, &v);
    if (name == "--port") {
      if (!opt().device.empty()) return error("give either --port or --device, not both");
      if (!number || v < kPortMin || v > kPortMax) {
        return error("--port " + value + " is not a port number: " + range(kPortMin, kPortMax));
      }
      opt().port = static_cast<int>(v);
    } else if (name == "--rate") {
      if (!number || v < kRateMin || v > kRateMax) {
        return error("--rate " + value + " is not a baud rate: " + range(kRateMin, kRateMax));
      }
      opt().rate = static_cast<std::int32_t>(v);
    } else if (name == "--id") {
      if (!number || v < kIdMin || v > kIdMax) {
        return error("--id " + value + " is not an indicator address: " + range(kIdMin, kIdMax));
      }
      opt().id = static_cast<std::int32_t>(v);
    } else {  // --count
      if (!number || v < 1 || v > 1000000000) {
        return error("--count " + value + " is not a number of polls: " + range(1, 1000000000));
      }
      opt().count = static_cast<long>(v);
    }
    return true;
  }

  bool interpret() {
    std::size_t at = 0;
    if (at < m_words.size() && m_words[at] == "trace") {
      opt().trace = true;
      ++at;
      if (at >= m_words.size() && !opt().help) return error("trace needs a command to run");
    }
    if (at >= m_words.size()) {
      if (opt().help) return true;
      return error("no command given; see vxctl --help");
    }
    const std::string& word = m_words[at++];
    const std::vector<std::string> rest(m_words.begin() + static_cast<std::ptrdiff_t>(at),
                                        m_words.end());
    if (!command(word, rest)) return false;
    if (opt().count != 0 && opt().command != Command::kWatch) {
      return error("--count applies to watch only");
    }
    return true;
  }

  // With --help the command's arguments are not required: the help is all that runs.
  bool command(const std::string& word, const std::vector<std::string>& rest) {
    const bool help = opt().help;
    if (word == "weight" || word == "watch") {
      opt().command = word == "weight" ? Command::kWeight : Command::kWatch;
      if (!rest.empty() && !help) return error(word + " takes no arguments");
      return true;
    }
    if (word == "key") {
      opt().command = Command::kKey;
      if (help) return true;
      if (rest.size() != 1) return error("key needs one of: " + key_names());
      for (const auto& k : kKeys) {
        if (rest[0] == k.name) {
          opt().key = k.key;
          return true;
        }
      }
      return error("unknown key " + rest[0] + "; the keys are: " + key_names());
    }
    if (word == "select") {
      opt().command = Command::kSelect;
      if (help) return true;
      if (rest.size() != 1) return error("select needs one batching code");
      long long v = 0;
      if (!to_integer(rest[0], &v) || v < kFieldMin || v > kFieldMax) {
        return error("batching code " + rest[0] +
                     " does not fit its field: " + range(kFieldMin, kFieldMax));
      }
      opt().code = static_cast<std::int32_t>(v);
      return true;
    }
    if (word == "batching" || word == "system") {
      const bool batching = word == "batching";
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
        for (std::size_t i = 1; i < rest.size(); ++i) {
          if (!(batching ? batching_assignment(rest[i]) : system_assignment(rest[i]))) return false;
        }
        return true;
      }
      return error("unknown " + word + " command " + rest[0] + "; use get or set");
    }
    if (word == "ports" || word == "doctor") {
      opt().command = word == "ports" ? Command::kPorts : Command::kDoctor;
      if (!rest.empty() && !help) return error(word + " takes no arguments");
      return true;
    }
    if (word == "trace") return error("trace cannot trace itself");
    return error("unknown command " + word + "; see vxctl --help");
  }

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
    std::string_view bare = name;
    if (bare.rfind("bt_", 0) == 0) bare.remove_prefix(3);
    int field = -1;
    for (int i = 0; i < kBatchingFields; ++i) {
      if (bare == kBatchingNames[i]) field = i;
    }
    if (field < 0) {
      std::string names;
      for (const char* n : kBatchingNames) names += std::string(names.empty() ? "" : ", ") + n;
      return error("unknown batching value " + name + "; the values are: " + names);
    }
    long long v = 0;
    if (!to_integer(value, &v) || v < kFieldMin || v > kFieldMax) {
      return error("batching value " + name + "=" + value +
                   " does not fit its field: " + range(kFieldMin, kFieldMax));
    }
    opt().batching_set.emplace_back(field, static_cast<std::int32_t>(v));
    return true;
  }

  bool system_assignment(const std::string& a) {
    std::string name;
    std::string value;
    if (!split_assignment(a, &name, &value)) return error(a + " is not N=VALUE");
    long long number = 0;
    const int width = to_integer(name, &number) && number >= 0 && number <= 1000
                          ? setting_width(static_cast<int>(number))
                          : 0;
    if (width == 0) {
      return error("no system setting has number " + name +
                   "; the settings are 1..10, 18..24, 40..43 and 50..52");
    }
    const long long lo = width == 1 ? 0 : -9;
    const long long hi = width == 1 ? 9 : 99;
    long long v = 0;
    if (!to_integer(value, &v) || v < lo || v > hi) {
      return error("system setting " + name + "=" + value + " does not fit its field of " +
                   std::to_string(width) + (width == 1 ? " character: " : " characters: ") +
                   range(lo, hi));
    }
    opt().system_set.emplace_back(static_cast<int>(number), static_cast<std::int32_t>(v));
    return true;
  }

  static std::string key_names() {
    std::string s;
    for (const auto& k : kKeys) s += std::string(s.empty() ? "" : ", ") + k.name;
    return s;
  }

  const std::vector<std::string>& m_args;
  std::vector<std::string> m_words;
  ParseResult m_result;
};

}  // namespace

int setting_width(int number) {
  for (int i = 0; i < vx::protocol::kSystemSettings; ++i) {
    if (vx::protocol::kSettingNumbers[i] == number) return vx::protocol::kSettingWidths[i];
  }
  return 0;
}

ParseResult parse_args(const std::vector<std::string>& args) {
  return Parser(args).run();
}

std::string help_text(Command command, bool trace) {
  static const char* const kCommon =
      "Options, before or after the command:\n"
      "  --port N       the port COM<N> (1..255)\n"
      "  --device PATH  a serial device by its path (Linux); on Windows a name such as COM12\n"
      "  --rate BAUD    line rate, default 9600\n"
      "  --id ADDRESS   indicator address 1..999, default 1\n"
      "  --json         machine-readable output of what is read\n"
      "With neither --port nor --device, vxctl runs against its built-in simulator.\n";
  std::string text;
  switch (command) {
    case Command::kNone:
      if (trace) {
        text =
            "usage: vxctl [options] trace COMMAND ...\n"
            "Runs COMMAND and shows each exchange with the indicator: the operation, its result\n"
            "code, the frame sent (WriteStr) and the reply accepted (ReadStr), control bytes\n"
            "shown as <CR>, <LF>, ... With --json the exchanges come as a list beside the\n"
            "output.\n\n";
        break;
      }
      text =
          "usage: vxctl [--port N | --device PATH] [--rate BAUD] [--id ADDRESS] [--json] "
          "COMMAND ...\n\n"
          "Commands:\n"
          "  weight                   one reading: the weight text and the seven flags\n"
          "  watch [--count N]        live weight and flags until Ctrl-C\n"
          "  key KEY                  press a key: null, tare, print-batching, print-result,\n"
          "                           start, end\n"
          "  select CODE              make batching CODE the current one\n"
          "  batching get             read the batching record\n"
          "  batching set NAME=VALUE  change values of the batching record\n"
          "  system get               read the 24 system settings\n"
          "  system set N=VALUE       change system settings\n"
          "  trace COMMAND ...        run COMMAND and show each frame and reply\n"
          "  ports                    the serial ports here and whether each opens now\n"
          "  doctor                   what stands between this machine and a working call\n\n"
          "vxctl COMMAND --help shows the help of one command.\n\n";
      break;
    case Command::kWeight:
      text =
          "usage: vxctl [options] weight\n"
          "Fetches the weight once (command KW) and prints the weight text and the flags\n"
          "zero, tare, gross, hold, low, high and stable (1 on, 0 off).\n\n";
      break;
    case Command::kWatch:
      text =
          "usage: vxctl [options] watch [--count N]\n"
          "Polls the weight as fast as the indicator answers and shows it with the flags and\n"
          "the polls per second, refreshed in place on a terminal (one line per poll\n"
          "otherwise, one JSON object per line with --json). Ctrl-C stops it and closes the\n"
          "port; --count N stops after N polls. A poll that fails ends the watch with its\n"
          "result code.\n\n";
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
    case Command::kBatchingGet:
    case Command::kBatchingSet:
      text =
          "usage: vxctl [options] batching get\n"
          "       vxctl [options] batching set NAME=VALUE...\n"
          "get reads the batching record from the indicator (HT). set reads it, changes the\n"
          "named values and sends the whole record back (HA), then prints what was sent.\n"
          "NAME: code, zeroband, optional, preliminary, final, fall, over, under (a bt_\n"
          "prefix is allowed). VALUE: -9999..99999.\n\n";
      break;
    case Command::kSystemGet:
    case Command::kSystemSet:
      text =
          "usage: vxctl [options] system get\n"
          "       vxctl [options] system set N=VALUE...\n"
          "get reads the 24 system settings from the indicator (ST). set reads them, changes\n"
          "the numbered settings and sends all of them back (SF), then prints what was sent.\n"
          "N: 1..10, 18..24, 40..43, 50..52. VALUE: 0..9, or -9..99 for the two-character\n"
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
