// A port in front of the port: passes every call through and keeps each read and write with
// its time, so that trace shows the bytes that crossed the line, a refused reply included.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "serial/port.h"

namespace vxctl {

class TapPort final : public vx::serial::Port {
 public:
  struct Event {
    double ms;                   // since the tap was made
    bool sent;                   // written; else read
    std::string bytes;           // what crossed: the bytes read, or the bytes handed to write
    bool ok;                     // the write went out whole; the read did not fail
    std::int32_t discarded = 0;  // bytes thrown away before the frame, left from an earlier reply
  };

  explicit TapPort(vx::serial::Port& inner) : m_inner(inner) {}

  std::int32_t open(const char* device, std::int32_t rate) override {
    return m_inner.open(device, rate);
  }
  void close() override { m_inner.close(); }
  std::int32_t read(std::uint8_t* buf, std::int32_t n) override;
  bool write(const std::uint8_t* buf, std::int32_t n) override;
  std::int32_t read_framed(std::uint8_t* buf, std::int32_t n,
                           const vx::serial::FrameJudge& judge) override;
  std::int32_t discard_waiting() override;
  vx::serial::OpenReport last_open() const override { return m_inner.last_open(); }
  vx::serial::LossReport last_loss() const override { return m_inner.last_loss(); }

  // The events since the last call.
  std::vector<Event> take();

 private:
  double now_ms() const;
  std::int32_t record_read(const std::uint8_t* buf, std::int32_t got);

  vx::serial::Port& m_inner;
  std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
  std::vector<Event> m_events;
};

}  // namespace vxctl
