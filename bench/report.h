// Figures as the benchmarks hand them to the renderer: one JSON object per line on stdout,
// each row a figure beside its reference from the same run. Shared by the native and the
// Windows clients, so it sticks to the standard library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vxbench {

using Clock = std::chrono::steady_clock;

inline double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Stats {
  double median = 0;
  double p99 = 0;
  double min = 0;
  double max = 0;
  std::size_t n = 0;
};

// Nearest-rank percentiles; p99 of a few samples is their maximum.
inline Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const auto rank = [&](double p) {
    std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size()) + 0.999999);
    if (k < 1) k = 1;
    return v[std::min(k, v.size()) - 1];
  };
  s.median = v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p99 = rank(0.99);
  s.min = v.front();
  s.max = v.back();
  return s;
}

inline std::string fmt(const char* format, double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

inline std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

// status: "met", "missed", or "shown" for a figure without a target.
struct Row {
  std::string group;
  std::string figure;
  std::string measured;
  std::string reference;
  std::string compare;
  std::string target;
  std::string status = "shown";
  std::string note;
  std::vector<std::pair<std::string, double>> values;  // the raw numbers, for --json

  Row& value(const std::string& key, double v) {
    values.emplace_back(key, v);
    return *this;
  }
  Row& meets(bool ok) {
    status = ok ? "met" : "missed";
    return *this;
  }
};

// A figure that could not be measured, and why.
inline Row error_row(const std::string& group, const std::string& figure, const std::string& why) {
  Row r;
  r.group = group;
  r.figure = figure;
  r.measured = "did not run";
  r.status = "error";
  r.note = why;
  return r;
}

// One option of a bench program's command line: a switch sets its flag, any other takes the
// next argument as text or as a number.
struct Option {
  Option(const char* flag_, bool* on_) : flag(flag_), on(on_) {}
  Option(const char* flag_, std::string* text_) : flag(flag_), text(text_) {}
  Option(const char* flag_, long* number_) : flag(flag_), number(number_) {}
  const char* flag;
  bool* on = nullptr;
  std::string* text = nullptr;
  long* number = nullptr;
};

// Reads argv into the options; false, with usage on standard error, for an unknown argument
// or an option without its value.
inline bool parse_options(int argc, char** argv, const std::vector<Option>& options,
                          const char* usage) {
  for (int i = 1; i < argc; ++i) {
    const Option* o = nullptr;
    for (const Option& c : options) {
      if (std::string(argv[i]) == c.flag) o = &c;
    }
    if (o != nullptr && o->on != nullptr) {
      *o->on = true;
      continue;
    }
    if (o == nullptr || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s\n", usage);
      return false;
    }
    const char* value = argv[++i];
    if (o->text != nullptr) *o->text = value;
    if (o->number != nullptr) *o->number = std::strtol(value, nullptr, 10);
  }
  return true;
}

inline void emit(const Row& r) {
  std::string line = "{\"group\":\"" + json_escape(r.group) + "\",\"figure\":\"" +
                     json_escape(r.figure) + "\",\"measured\":\"" + json_escape(r.measured) +
                     "\",\"reference\":\"" + json_escape(r.reference) + "\",\"compare\":\"" +
                     json_escape(r.compare) + "\",\"target\":\"" + json_escape(r.target) +
                     "\",\"status\":\"" + r.status + "\",\"note\":\"" + json_escape(r.note) +
                     "\",\"values\":{";
  for (std::size_t i = 0; i < r.values.size(); ++i) {
    char num[64];
    std::snprintf(num, sizeof num, "%.6g", r.values[i].second);
    line += (i ? ",\"" : "\"") + json_escape(r.values[i].first) + "\":" + num;
  }
  line += "}}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace vxbench
