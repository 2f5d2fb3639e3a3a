// The Windows side of the simulator's plan mode (tools/sim/plan.h): a plan written whole into
// the simulator's folder through the Z: drive, and the state it writes back, read until it
// answers that plan.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace winfault {

struct SimState {
  std::string seq;
  bool plan_ok = false;
  bool gone = false;
  bool hung_up = false;
  std::vector<int> batching, system;
  std::vector<std::string> frames;
};

inline std::vector<int> numbers(const std::string& csv) {
  std::vector<int> out;
  std::istringstream in(csv);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(std::atoi(item.c_str()));
  return out;
}

inline std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return out;
}

class PlanClient {
 public:
  explicit PlanClient(std::string dir) : dir_(std::move(dir)) {}

  // Sends the directives and waits for the simulator to have carried them out: its state
  // then, or nullopt when it did not answer in time or could not carry them out.
  std::optional<SimState> send(const std::string& directives, int timeout_ms = 10000) {
    const std::string seq = "seq " + std::to_string(GetCurrentProcessId()) + "." +
                            std::to_string(GetCurrentThreadId()) + "." + std::to_string(++count_);
    const std::string tmp = dir_ + "\\plan.w" + std::to_string(GetCurrentThreadId());
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << seq << "\n" << directives;
      if (!out) return std::nullopt;
    }
    if (!MoveFileExA(tmp.c_str(), (dir_ + "\\plan").c_str(), MOVEFILE_REPLACE_EXISTING))
      return std::nullopt;
    auto s = wait([&](const SimState& st) { return st.seq == seq; }, timeout_ms);
    if (!s || !s->plan_ok) return std::nullopt;
    return s;
  }

  std::optional<SimState> state() const {
    std::ifstream in(dir_ + "\\state", std::ios::binary);
    if (!in) return std::nullopt;
    SimState s;
    std::string line;
    if (!std::getline(in, s.seq)) return std::nullopt;
    while (std::getline(in, line)) {
      const std::size_t sp = line.find(' ');
      const std::string word = line.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (word == "plan") s.plan_ok = rest == "ok";
      if (word == "gone") s.gone = true;
      if (word == "hung_up") s.hung_up = rest == "1";
      if (word == "batching") s.batching = numbers(rest);
      if (word == "system") s.system = numbers(rest);
      if (word == "frame") s.frames.push_back(from_hex(rest));
    }
    return s;
  }

  template <typename Pred>
  std::optional<SimState> wait(Pred pred, int timeout_ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto s = state();
      if (s && pred(*s)) return s;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::string dir_;
  unsigned count_ = 0;
};

// CPU time of the calling thread, user and kernel.
inline double thread_cpu_ms() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto ms = [](const FILETIME& f) {
    return ((static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e4;
  };
  return ms(kernel) + ms(user);
}

// True under Wine, whose ntdll exports its version.
inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace winfault
