// A port that plays a script: what the test queues comes back burst by burst, what the
// object writes is recorded. Each read takes at most one burst, so a burst boundary stands
// for a pause on the line longer than the gap that ends a read.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "serial/port.h"

class ScriptedPort final : public vx::serial::Port {
 public:
  std::int32_t open(const char* device, std::int32_t) override {
    opened_names.emplace_back(device);
    held = open_result == 0;
    return open_result;
  }
  void close() override { held = false; }

  std::int32_t read(std::uint8_t* buf, std::int32_t n) override {
    ++reads;
    read_sizes.push_back(n);
    if (!held || fail_reads) return -1;
    if (bursts.empty()) return 0;
    std::string& b = bursts.front();
    const auto take = static_cast<std::int32_t>(std::min<std::size_t>(b.size(), n));
    b.copy(reinterpret_cast<char*>(buf), static_cast<std::size_t>(take));
    b.erase(0, static_cast<std::size_t>(take));
    if (b.empty()) bursts.pop_front();
    return take + over_report;
  }

  bool write(const std::uint8_t* buf, std::int32_t n) override {
    if (!held || fail_writes) return false;
    written.emplace_back(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    return true;
  }

  void reply(const std::string& burst) { bursts.push_back(burst); }

  bool held = false;
  std::int32_t open_result = 0;
  bool fail_writes = false;
  bool fail_reads = false;
  std::int32_t over_report = 0;  // added to the count a read reports, as a faulty backend might
  int reads = 0;
  std::deque<std::string> bursts;
  std::vector<std::string> written;
  std::vector<std::int32_t> read_sizes;
  std::vector<std::string> opened_names;
};
