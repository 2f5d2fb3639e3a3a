#include "tools/vxctl/session.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <vector>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "tools/vxctl/text.h"

namespace vxctl {

namespace {

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_interrupt(int) {
  g_stop = 1;
}

struct FlagName {
  const char* name;
  vx::Result (CVX::*get)(vx::Long*);
};
constexpr FlagName kFlags[] = {
    {"zero", &CVX::get_IsZero},     {"tare", &CVX::get_IsTare}, {"gross", &CVX::get_IsGross},
    {"hold", &CVX::get_IsHold},     {"low", &CVX::get_IsLow},   {"high", &CVX::get_IsHigh},
    {"stable", &CVX::get_IsStable},
};
constexpr int kFlagCount = sizeof kFlags / sizeof kFlags[0];

using BatchingGet = vx::Result (CVX::*)(vx::Long*);
using BatchingPut = vx::Result (CVX::*)(vx::Long);

struct Operation {
  const char* name;
  vx::Result (CVX::*call)();
};

Operation key_operation(Key key) {
  switch (key) {
    case Key::kNull:
      return {"KeyNull", &CVX::KeyNull};
    case Key::kTare:
      return {"KeyTare", &CVX::KeyTare};
    case Key::kPrintBatching:
      return {"PrintBatching", &CVX::PrintBatching};
    case Key::kPrintResult:
      return {"PrintResult", &CVX::PrintResult};
    case Key::kStart:
      return {"BatchingStart", &CVX::BatchingStart};
    case Key::kEnd:
      return {"BatchingEnd", &CVX::BatchingEnd};
  }
  return {"KeyNull", &CVX::KeyNull};
}

const char* key_word(Key key) {
  switch (key) {
    case Key::kNull:
      return "null";
    case Key::kTare:
      return "tare";
    case Key::kPrintBatching:
      return "print-batching";
    case Key::kPrintResult:
      return "print-result";
    case Key::kStart:
      return "start";
    case Key::kEnd:
      return "end";
  }
  return "";
}

struct Reading {
  std::string weight;
  int flags[kFlagCount] = {};
};

struct Exchange {
  std::string operation;
  std::string frame;
  std::string reply;
  vx::Result result;
};

class Runner {
 public:
  Runner(const Options& opt, const Place& place, Output io)
      : m_opt(opt), m_place(place), m_io(io) {}

  int run() {
    if (const vx::Result r = m_cvx.put_ID(m_opt.id); r != vx::kOk) return fail(r, "ID");
    if (const vx::Result r = m_cvx.Open(m_place.port, m_opt.rate); r != vx::kOk) {
      return fail(r, "Open");
    }
    const int code = dispatch();
    m_cvx.Close();
    return code;
  }

 private:
  int dispatch() {
    switch (m_opt.command) {
      case Command::kWeight:
        return weight();
      case Command::kWatch:
        return watch();
      case Command::kKey:
        return key();
      case Command::kSelect:
        return select();
      case Command::kBatchingGet:
        return batching(false);
      case Command::kBatchingSet:
        return batching(true);
      case Command::kSystemGet:
        return system(false);
      case Command::kSystemSet:
        return system(true);
      case Command::kNone:
      case Command::kPorts:  // run before any port is opened
      case Command::kDoctor:
        break;
    }
    return kExitUsage;
  }

  // One exchange, shown as the logs give it when tracing.
  vx::Result call(const char* name, vx::Result (CVX::*op)()) {
    const vx::Result r = (m_cvx.*op)();
    record(name, r);
    return r;
  }

  void record(const char* name, vx::Result r) {
    if (!m_opt.trace) return;
    vx::AutoStr w = nullptr;
    vx::AutoStr rd = nullptr;
    m_cvx.get_WriteStr(&w);
    m_cvx.get_ReadStr(&rd);
    Exchange x{name, take_autostr(w), take_autostr(rd), r};
    if (m_opt.json) {
      m_exchanges.push_back(std::move(x));
      return;
    }
    if (m_opt.command == Command::kWatch && m_io.tty && m_line_len > 0) {
      m_io.out << '\n';
      m_line_len = 0;
    }
    m_io.out << "> " << x.operation << ": " << x.result << '\n'
             << "  WriteStr " << visible(x.frame) << '\n'
             << "  ReadStr  " << visible(x.reply) << '\n';
  }

  std::string exchanges_json() {
    Json j;
    j.begin_array();
    for (const Exchange& x : m_exchanges) {
      j.begin_object()
          .field("operation", x.operation)
          .field("frame", x.frame)
          .field("reply", x.reply)
          .field("result", static_cast<long long>(x.result))
          .end_object();
    }
    j.end_array();
    m_exchanges.clear();
    return j.str();
  }

  void emit_json(const std::string& json) {
    if (m_opt.trace) {
      Json j;
      j.begin_object().key("exchanges").raw(exchanges_json()).key("output").raw(json).end_object();
      m_io.out << j.str() << '\n';
    } else {
      m_io.out << json << '\n';
    }
    m_io.out.flush();
  }

  int fail(vx::Result r, const std::string& operation) {
    const std::string message = failure_message(r, m_opt, m_place, operation);
    if (m_opt.trace && m_opt.json) {
      Json j;
      j.begin_object()
          .key("exchanges")
          .raw(exchanges_json())
          .key("error")
          .begin_object()
          .field("code", static_cast<long long>(r))
          .field("message", message)
          .end_object()
          .end_object();
      m_io.out << j.str() << '\n';
    }
    m_io.out.flush();
    m_io.err << "vxctl: " << message << '\n';
    return exit_code(r);
  }

  bool read_weight(Reading* reading) {
    if (const vx::Result r = call("UpdateWeightStr", &CVX::UpdateWeightStr); r != vx::kOk) {
      m_failed = r;
      return false;
    }
    vx::AutoStr s = nullptr;
    m_cvx.get_WeightStr(&s);
    reading->weight = take_autostr(s);
    for (int i = 0; i < kFlagCount; ++i) {
      vx::Long v = 0;
      (m_cvx.*kFlags[i].get)(&v);
      reading->flags[i] = static_cast<int>(v);
    }
    return true;
  }

  static void flags_json(Json& j, const Reading& reading) {
    j.key("flags").begin_object();
    for (int i = 0; i < kFlagCount; ++i) j.field(kFlags[i].name, reading.flags[i]);
    j.end_object();
  }

  static std::string flags_text(const Reading& reading) {
    std::string s;
    for (int i = 0; i < kFlagCount; ++i) {
      if (i > 0) s += "  ";
      s += kFlags[i].name;
      s += ' ';
      s += std::to_string(reading.flags[i]);
    }
    return s;
  }

  int weight() {
    Reading reading;
    if (!read_weight(&reading)) return fail(m_failed, "UpdateWeightStr");
    if (m_opt.json) {
      Json j;
      j.begin_object().field("weight", reading.weight);
      flags_json(j, reading);
      j.end_object();
      emit_json(j.str());
    } else {
      m_io.out << "weight  " << visible_trimmed(reading.weight) << '\n'
               << "flags   " << flags_text(reading) << '\n';
    }
    return 0;
  }

  int watch() {
    using Clock = std::chrono::steady_clock;
    g_stop = 0;
    const auto previous_int = std::signal(SIGINT, on_interrupt);
#ifdef SIGTERM
    const auto previous_term = std::signal(SIGTERM, on_interrupt);
#endif
    const Clock::time_point start = Clock::now();
    long polls = 0;
    int code = 0;
    while (g_stop == 0 && (m_opt.count == 0 || polls < m_opt.count)) {
      Reading reading;
      const bool ok = read_weight(&reading);
      if (g_stop != 0) break;  // an interrupted poll is not the indicator's failure
      if (!ok) {
        end_line();
        code = fail(m_failed, "UpdateWeightStr");
        break;
      }
      ++polls;
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      const double rate = seconds > 0 ? polls / seconds : 0.0;
      if (m_opt.json) {
        Json j;
        j.begin_object().field("poll", polls).field("weight", reading.weight);
        flags_json(j, reading);
        j.key("polls_per_second").number(rate, 1).end_object();
        emit_json(j.str());
        continue;
      }
      char perf[32];
      std::snprintf(perf, sizeof perf, "%.1f polls/s", rate);
      const std::string line =
          visible_trimmed(reading.weight) + "   " + flags_text(reading) + "   " + perf;
      if (m_io.tty) {
        // Rewritten in place; spaces wipe what a longer line left.
        const std::size_t pad = m_line_len > line.size() ? m_line_len - line.size() : 0;
        m_io.out << '\r' << line << std::string(pad, ' ') << std::flush;
        m_line_len = line.size();
      } else {
        m_io.out << line << '\n' << std::flush;
      }
    }
    std::signal(SIGINT, previous_int);
#ifdef SIGTERM
    std::signal(SIGTERM, previous_term);
#endif
    m_cvx.Close();
    if (code == 0 && !m_opt.json) {
      end_line();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      char summary[128];
      std::snprintf(summary, sizeof summary, "watch: %ld polls in %.1f s; ", polls, seconds);
      m_io.out << summary << describe(m_place) << " closed\n" << std::flush;
    }
    return code;
  }

  void end_line() {
    if (m_io.tty && m_line_len > 0) m_io.out << '\n';
    m_line_len = 0;
  }

  int key() {
    const Operation op = key_operation(m_opt.key);
    if (const vx::Result r = call(op.name, op.call); r != vx::kOk) return fail(r, op.name);
    if (m_opt.json) {
      Json j;
      j.begin_object().field("key", key_word(m_opt.key)).field("result", 0).end_object();
      emit_json(j.str());
    } else {
      m_io.out << "key " << key_word(m_opt.key) << ": the indicator answered\n";
    }
    return 0;
  }

  int select() {
    const vx::Result r = m_cvx.BatchingSetCurrent(m_opt.code);
    record("BatchingSetCurrent", r);
    if (r != vx::kOk) return fail(r, "BatchingSetCurrent");
    if (m_opt.json) {
      Json j;
      j.begin_object().field("selected", static_cast<long long>(m_opt.code));
      j.field("result", 0).end_object();
      emit_json(j.str());
    } else {
      m_io.out << "batching " << m_opt.code << " is the current one\n";
    }
    return 0;
  }

  // The batching values in wire order, bt_under through its 64-bit property.
  vx::LongLong get_batching(int field) {
    static const BatchingGet kGet[kBatchingFields] = {
        &CVX::get_bt_code,  &CVX::get_bt_zeroband, &CVX::get_bt_optional, &CVX::get_bt_preliminary,
        &CVX::get_bt_final, &CVX::get_bt_fall,     &CVX::get_bt_over,     nullptr};
    if (kGet[field] == nullptr) {
      vx::LongLong v = 0;
      m_cvx.get_bt_under(&v);
      return v;
    }
    vx::Long v = 0;
    (m_cvx.*kGet[field])(&v);
    return v;
  }

  void put_batching(int field, std::int32_t value) {
    static const BatchingPut kPut[kBatchingFields] = {
        &CVX::put_bt_code,  &CVX::put_bt_zeroband, &CVX::put_bt_optional, &CVX::put_bt_preliminary,
        &CVX::put_bt_final, &CVX::put_bt_fall,     &CVX::put_bt_over,     nullptr};
    if (kPut[field] == nullptr) {
      m_cvx.put_bt_under(value);
    } else {
      (m_cvx.*kPut[field])(value);
    }
  }

  int batching(bool set) {
    if (const vx::Result r = call("UploadBatchingSettings", &CVX::UploadBatchingSettings);
        r != vx::kOk) {
      return fail(r, "UploadBatchingSettings");
    }
    if (set) {
      for (const auto& [field, value] : m_opt.batching_set) put_batching(field, value);
      if (const vx::Result r = call("DownloadBatchingSettings", &CVX::DownloadBatchingSettings);
          r != vx::kOk) {
        return fail(r, "DownloadBatchingSettings");
      }
    }
    if (m_opt.json) {
      Json j;
      j.begin_object();
      for (int i = 0; i < kBatchingFields; ++i) j.field(kBatchingNames[i], get_batching(i));
      j.end_object();
      emit_json(j.str());
      return 0;
    }
    m_io.out << (set ? "batching record sent:\n" : "batching record:\n");
    for (int i = 0; i < kBatchingFields; ++i) {
      char line[64];
      std::snprintf(line, sizeof line, "  %-12s %6lld\n", kBatchingNames[i],
                    static_cast<long long>(get_batching(i)));
      m_io.out << line;
    }
    return 0;
  }

  int system(bool set) {
    if (const vx::Result r = call("UploadSystemSettings", &CVX::UploadSystemSettings);
        r != vx::kOk) {
      return fail(r, "UploadSystemSettings");
    }
    if (set) {
      for (const auto& [number, value] : m_opt.system_set) {
        m_cvx.put_SystemSettings(number, value);
      }
      if (const vx::Result r = call("DownloadSystemSettings", &CVX::DownloadSystemSettings);
          r != vx::kOk) {
        return fail(r, "DownloadSystemSettings");
      }
    }
    std::vector<std::pair<int, vx::Long>> settings;
    for (int n = 1; n <= 52; ++n) {
      vx::Long v = 0;
      if (setting_width(n) != 0 && m_cvx.get_SystemSettings(n, &v) == vx::kOk) {
        settings.emplace_back(n, v);
      }
    }
    if (m_opt.json) {
      Json j;
      j.begin_object();
      for (const auto& [n, v] : settings) j.field(std::to_string(n), static_cast<long long>(v));
      j.end_object();
      emit_json(j.str());
      return 0;
    }
    m_io.out << (set ? "system settings sent:\n" : "system settings:\n");
    constexpr std::size_t kPerRow = 6;
    std::string row;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      char cell[32];
      std::snprintf(cell, sizeof cell, "%s%3d: %-3ld", i % kPerRow == 0 ? " " : "  ",
                    settings[i].first, static_cast<long>(settings[i].second));
      row += cell;
      if (i % kPerRow == kPerRow - 1 || i + 1 == settings.size()) {
        row.erase(row.find_last_not_of(' ') + 1);
        m_io.out << row << '\n';
        row.clear();
      }
    }
    return 0;
  }

  const Options& m_opt;
  const Place& m_place;
  Output m_io;
  CVX m_cvx;
  std::vector<Exchange> m_exchanges;
  vx::Result m_failed = vx::kOk;
  std::size_t m_line_len = 0;  // watch: length of the line shown in place
};

std::string address_text(std::int32_t id) {
  std::string s = "address " + std::to_string(id);
  // Three-digit addresses reach the wire as their first two digits.
  if (id >= 100) s += " (sent as " + std::to_string(id / 10) + ")";
  return s;
}

}  // namespace

int exit_code(vx::Result r) {
  return r < 0 && r >= -125 ? static_cast<int>(-r) : (r == 0 ? 0 : 1);
}

std::string describe(const Place& place) {
  std::string s = "COM" + std::to_string(place.port);
  if (place.simulator) return s + " (" + place.device + ", the built-in simulator)";
  if (!place.device.empty()) s += " (" + place.device + ")";
  return s;
}

std::string failure_message(vx::Result r, const Options& opt, const Place& place,
                            const std::string& operation) {
  const std::string code = std::to_string(r) + ": ";
  const std::string where = " the indicator at " + address_text(opt.id) + " on " + describe(place);
  switch (r) {
    case vx::kPortFailed:
      return code + "could not open or configure " + describe(place) + " at " +
             std::to_string(opt.rate) +
             " baud; check that the device exists, that no other program holds it"
#ifndef _WIN32
             " and that you may open it (the dialout group)"
#endif
          ;
    case vx::kBadAddress:
      return code + "the address " + std::to_string(opt.id) + " was refused: 1..999";
    case vx::kWriteFailed:
      return code + "the command frame of " + operation + " to" + where +
             " was not written whole; check the cable and the port's handshake lines";
    case vx::kBadReply:
      return code + "no reply or a reply of the wrong length from" + where + " to " + operation +
             "; check the cable, the rate and the address";
    case vx::kReadOnly:
      return code + operation + " cannot be written";
    case vx::kNoSuchSetting:
      return code + "no system setting has this number (" + operation + ")";
    default:
      return code + "unexpected result of " + operation + " on " + describe(place);
  }
}

int run_command(const Options& opt, const Place& place, Output io) {
  return Runner(opt, place, io).run();
}

void request_stop() {
  g_stop = 1;
}

}  // namespace vxctl
