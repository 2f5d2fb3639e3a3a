// vxd's Modbus TCP server: one unit per indicator, whose input registers (mirrored as holding
// registers) hold its weight, flags, quality, age and counters; unit 255 is the gateway's
// own. Coils press keys and registers 101-102 select the batching code, only when [modbus]
// writable is set. libmodbus frames the requests; which address a unit has, and which
// exception a request gets, is decided here, from the tables below. One thread per
// connection: a client that sends half a frame or stops reading its replies holds up only
// itself, and the lines never wait on any of them; the idle time-out, the keepalive and the
// eviction at max_clients give its place back.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "gateway/log.h"
#include "gateway/snapshot.h"

namespace vx::gateway {

class Gateway;

inline constexpr int kGatewayUnit = 255;
inline constexpr int kRegisterCount = 21;  // 0..14, then the last weighing at 15..20
inline constexpr int kLastCommandRegister = 100;
// Holding registers 101-102, written together (function 16) while writable: the batching code
// to select, int32 in the word order. The codes reach 99999, past one register.
inline constexpr int kSelectRegister = 101;
inline constexpr int kDiscreteCount = 8;  // the flags, then online
inline constexpr int kCoilCount = 7;      // the keys, in the order of indicator::kKeys; capture
inline constexpr int kGatewayRegisterCount = 5;

// Bits of register 6.
inline constexpr std::uint16_t kValidBit = 1u << 14;
inline constexpr std::uint16_t kOnlineBit = 1u << 15;

// Never kGood while register 6's valid bit is clear: a field without a number is kNoValue.
enum class Quality : std::uint16_t { kGood, kStale, kOffline, kFailed, kNoReading, kNoValue };

// The unit code of register 5; 0 for none, 255 for a unit the table does not know.
std::uint16_t unit_code(const std::string& unit);

// A 32-bit value as two registers in the configured word order.
std::array<std::uint16_t, 2> words_of(std::uint32_t value, WordOrder order);
std::uint32_t float_bits(float value);
// The 32-bit value of two registers in that word order: words_of's inverse.
std::uint32_t value_of(const std::array<std::uint16_t, 2>& words, WordOrder order);

Quality quality_of(const Snapshot& s, SteadyClock::time_point now);

// Registers 0..20 of an indicator's unit at `now`.
std::array<std::uint16_t, kRegisterCount> registers_of(const Snapshot& s, WordOrder order,
                                                       SteadyClock::time_point now);
// Discrete inputs 0..7.
std::array<bool, kDiscreteCount> discretes_of(const Snapshot& s);

// What the gateway's unit shows.
struct GatewayFigures {
  std::uint16_t configured = 0;
  std::uint16_t online = 0;
  std::uint32_t uptime_s = 0;
  bool mqtt_connected = false;
};
std::array<std::uint16_t, kGatewayRegisterCount> gateway_registers(const GatewayFigures& g,
                                                                   WordOrder order);

// TCP keepalive of an accepted connection: a peer that vanished (a PLC switched off, a cable
// pulled) is found in half of idle_timeout_s (5 s at the least), a minute at most, and a reply
// left unacknowledged that long ends the connection too.
struct Keepalive {
  int idle_s = 0;                // TCP_KEEPIDLE: quiet this long, the first probe goes
  int interval_s = 0;            // TCP_KEEPINTVL
  int count = 0;                 // TCP_KEEPCNT
  unsigned user_timeout_ms = 0;  // TCP_USER_TIMEOUT: the whole of it
};
Keepalive keepalive_for(int idle_timeout_s);
// Sets SO_KEEPALIVE and k on fd; false with errno set at the first option refused.
bool set_keepalive(int fd, const Keepalive& k);

class ModbusServer {
 public:
  ModbusServer(const ModbusConfig& config, Gateway& gateway, const Log& log);
  ~ModbusServer();
  ModbusServer(const ModbusServer&) = delete;
  ModbusServer& operator=(const ModbusServer&) = delete;

  // Binds and starts listening; false with *error when the address cannot be had.
  bool start(std::string* error);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace vx::gateway
