// The client half of Telnet with the Com Port Control option, as a device server speaks it:
// option negotiation after RFC 1143's rules (answer a request only when it changes a state, so
// no two peers loop), data with 0xFF doubled, and the line settings sent as subnegotiations.
// Pure translation between wire bytes and data bytes: no socket, no clock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vx::serial::telnet {

constexpr std::uint8_t kIac = 255;
constexpr std::uint8_t kDont = 254;
constexpr std::uint8_t kDo = 253;
constexpr std::uint8_t kWont = 252;
constexpr std::uint8_t kWill = 251;
constexpr std::uint8_t kSb = 250;
constexpr std::uint8_t kSe = 240;

constexpr std::uint8_t kBinary = 0;
constexpr std::uint8_t kSuppressGoAhead = 3;
constexpr std::uint8_t kComPort = 44;

// Client-to-server Com Port Control commands; the server answers each with the same value
// plus kServerReply.
constexpr std::uint8_t kSetBaudrate = 1;
constexpr std::uint8_t kSetDatasize = 2;
constexpr std::uint8_t kSetParity = 3;
constexpr std::uint8_t kSetStopsize = 4;
constexpr std::uint8_t kSetControl = 5;
constexpr std::uint8_t kPurgeData = 12;
constexpr std::uint8_t kServerReply = 100;

constexpr std::uint8_t kParityNone = 1;
constexpr std::uint8_t kStopOne = 1;
constexpr std::uint8_t kNoFlowControl = 1;
constexpr std::uint8_t kPurgeBoth = 3;

// Bytes waiting to go to the server: negotiation answers and subnegotiations. Bounded, since
// a peer could ask faster than we can answer; Session stops decoding when it is nearly full.
struct Outbox {
  std::uint8_t bytes[512];
  std::size_t size = 0;

  std::size_t room() const { return sizeof bytes - size; }
  void put(std::uint8_t b) { bytes[size++] = b; }
  void drop_front(std::size_t n);
};

// Copies n data bytes to out (cap bytes) with every 0xFF doubled; returns the bytes of data
// taken, which is less than n when out fills.
std::size_t escape(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t cap,
                   std::size_t* written);

class Session {
 public:
  // The requests a client opens with: BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION
  // from our side. The line settings for `rate` go out once the server agrees to the option.
  void start(std::int32_t rate, Outbox& out);

  // Decodes wire bytes from in: data bytes to data (up to cap; *got counts them), commands
  // handled, answers appended to out. Returns how many wire bytes were consumed: it stops
  // when data is full or out has no room for another answer, and resumes in any state.
  std::size_t take(const std::uint8_t* in, std::size_t n, std::uint8_t* data, std::size_t cap,
                   std::size_t* got, Outbox& out);

  // Every request of start() answered, and when the option was agreed, every line setting
  // and the purge acknowledged.
  bool settled() const;
  bool com_port() const { return m_us[kComPortSlot] == State::kYes; }
  // The rate in the server's reply to SET-BAUDRATE; 0 before it.
  std::int32_t acked_rate() const { return m_ackedRate; }

 private:
  enum class State : std::uint8_t { kNo, kAsked, kYes };
  enum class Parse : std::uint8_t { kData, kIac, kVerb, kSub, kSubIac };
  static constexpr int kBinarySlot = 0;
  static constexpr int kSgaSlot = 1;
  static constexpr int kComPortSlot = 2;
  static constexpr int kSlots = 3;

  static int slot_of(std::uint8_t option);
  void on_verb(std::uint8_t verb, std::uint8_t option, Outbox& out);
  void on_subnegotiation();
  void send_settings(Outbox& out);  // the line settings, then PURGE-DATA for both buffers

  State m_us[kSlots] = {};   // options on our side (WILL/WONT)
  State m_him[kSlots] = {};  // options on the server's side (DO/DONT); COM-PORT unused
  std::int32_t m_rate = 0;
  std::int32_t m_ackedRate = 0;
  bool m_settingsSent = false;
  std::uint32_t m_replies = 0;  // bit c set once the server's reply to command c arrived
  Parse m_parse = Parse::kData;
  std::uint8_t m_verb = 0;
  std::uint8_t m_sub[8] = {};  // option, command, value: the rest of a long one is ignored
  std::size_t m_subLen = 0;
};

}  // namespace vx::serial::telnet
