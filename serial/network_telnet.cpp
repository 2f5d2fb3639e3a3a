#include "serial/network_telnet.h"

#include <cstring>

namespace vx::serial::telnet {

namespace {

// Room for the largest answer: the line settings that follow the option's agreement.
constexpr std::size_t kAnswerRoom = 96;

void put_command(Outbox& out, std::uint8_t verb, std::uint8_t option) {
  out.put(kIac);
  out.put(verb);
  out.put(option);
}

// IAC SB COM-PORT-OPTION command value IAC SE, with 0xFF in the value doubled.
void put_com_port(Outbox& out, std::uint8_t command, const std::uint8_t* value, std::size_t n) {
  out.put(kIac);
  out.put(kSb);
  out.put(kComPort);
  out.put(command);
  for (std::size_t i = 0; i < n; ++i) {
    out.put(value[i]);
    if (value[i] == kIac) out.put(kIac);
  }
  out.put(kIac);
  out.put(kSe);
}

constexpr std::uint32_t reply_bit(std::uint8_t command) {
  return 1u << command;
}

constexpr std::uint32_t kAwaitedReplies = reply_bit(kSetBaudrate) | reply_bit(kSetDatasize) |
                                          reply_bit(kSetParity) | reply_bit(kSetStopsize) |
                                          reply_bit(kPurgeData);

}  // namespace

void Outbox::drop_front(std::size_t n) {
  if (n >= size) {
    size = 0;
    return;
  }
  std::memmove(bytes, bytes + n, size - n);
  size -= n;
}

std::size_t escape(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t cap,
                   std::size_t* written) {
  std::size_t taken = 0;
  std::size_t w = 0;
  while (taken < n) {
    const bool doubled = data[taken] == kIac;
    if (w + (doubled ? 2 : 1) > cap) break;
    out[w++] = data[taken];
    if (doubled) out[w++] = kIac;
    ++taken;
  }
  *written = w;
  return taken;
}

int Session::slot_of(std::uint8_t option) {
  switch (option) {
    case kBinary:
      return kBinarySlot;
    case kSuppressGoAhead:
      return kSgaSlot;
    case kComPort:
      return kComPortSlot;
    default:
      return -1;
  }
}

void Session::start(std::int32_t rate, Outbox& out) {
  *this = Session{};
  m_rate = rate;
  put_command(out, kWill, kBinary);
  put_command(out, kDo, kBinary);
  put_command(out, kWill, kSuppressGoAhead);
  put_command(out, kDo, kSuppressGoAhead);
  put_command(out, kWill, kComPort);
  for (int s = 0; s < kSlots; ++s) m_us[s] = State::kAsked;
  m_him[kBinarySlot] = State::kAsked;
  m_him[kSgaSlot] = State::kAsked;
}

void Session::send_settings(Outbox& out) {
  if (m_settingsSent) return;
  m_settingsSent = true;
  const auto rate = static_cast<std::uint32_t>(m_rate);
  const std::uint8_t baud[4] = {
      static_cast<std::uint8_t>(rate >> 24), static_cast<std::uint8_t>(rate >> 16),
      static_cast<std::uint8_t>(rate >> 8), static_cast<std::uint8_t>(rate)};
  const std::uint8_t eight = 8;
  const std::uint8_t parity = kParityNone;
  const std::uint8_t stop = kStopOne;
  const std::uint8_t flow = kNoFlowControl;
  put_com_port(out, kSetBaudrate, baud, sizeof baud);
  put_com_port(out, kSetDatasize, &eight, 1);
  put_com_port(out, kSetParity, &parity, 1);
  put_com_port(out, kSetStopsize, &stop, 1);
  // No flow control, as on a local line; its acknowledgement is never waited for, since some
  // servers leave modem control unanswered.
  put_com_port(out, kSetControl, &flow, 1);
  const std::uint8_t both = kPurgeBoth;
  put_com_port(out, kPurgeData, &both, 1);
}

bool Session::settled() const {
  for (int s = 0; s < kSlots; ++s) {
    if (m_us[s] == State::kAsked) return false;
  }
  if (m_him[kBinarySlot] == State::kAsked || m_him[kSgaSlot] == State::kAsked) return false;
  return !com_port() || (m_replies & kAwaitedReplies) == kAwaitedReplies;
}

// RFC 1143 without queues: a request that would change a state is answered (agreed for the
// options we want, refused for all others), an answer to our own request is taken silently,
// and one that changes nothing is ignored.
void Session::on_verb(std::uint8_t verb, std::uint8_t option, Outbox& out) {
  const int slot = slot_of(option);
  const bool his_side = verb == kWill || verb == kWont;
  const bool wanted = slot >= 0 && !(his_side && slot == kComPortSlot);
  if (!wanted) {
    // Refuse an offer or a demand; a withdrawal of what is already off needs no answer.
    if (verb == kWill) put_command(out, kDont, option);
    if (verb == kDo) put_command(out, kWont, option);
    return;
  }
  State& state = his_side ? m_him[slot] : m_us[slot];
  const bool enable = verb == kWill || verb == kDo;
  if (enable) {
    if (state == State::kNo) put_command(out, his_side ? kDo : kWill, option);
    state = State::kYes;
  } else {
    if (state == State::kYes) put_command(out, his_side ? kDont : kWont, option);
    state = State::kNo;
  }
  if (slot == kComPortSlot && com_port()) send_settings(out);
}

void Session::on_subnegotiation() {
  if (m_subLen < 2 || m_sub[0] != kComPort) return;
  const std::uint8_t command = m_sub[1];
  // Replies to our commands; notifications (line and modem state, flow control) are ignored.
  if (command >= kServerReply && command < kServerReply + 32) {
    m_replies |= reply_bit(static_cast<std::uint8_t>(command - kServerReply));
  }
  if (command == kServerReply + kSetBaudrate && m_subLen >= 6) {
    m_ackedRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(m_sub[2]) << 24 |
                                            static_cast<std::uint32_t>(m_sub[3]) << 16 |
                                            static_cast<std::uint32_t>(m_sub[4]) << 8 | m_sub[5]);
  }
}

std::size_t Session::take(const std::uint8_t* in, std::size_t n, std::uint8_t* data,
                          std::size_t cap, std::size_t* got, Outbox& out) {
  std::size_t i = 0;
  std::size_t produced = 0;
  while (i < n) {
    if (out.room() < kAnswerRoom) break;
    const std::uint8_t b = in[i];
    if (m_parse == Parse::kData && b != kIac) {
      if (produced == cap) break;
      data[produced++] = b;
      ++i;
      continue;
    }
    if (m_parse == Parse::kIac && b == kIac) {
      if (produced == cap) break;
      data[produced++] = b;
      m_parse = Parse::kData;
      ++i;
      continue;
    }
    ++i;
    switch (m_parse) {
      case Parse::kData:  // b is IAC
        m_parse = Parse::kIac;
        break;
      case Parse::kIac:
        if (b == kWill || b == kWont || b == kDo || b == kDont) {
          m_verb = b;
          m_parse = Parse::kVerb;
        } else if (b == kSb) {
          m_subLen = 0;
          m_parse = Parse::kSub;
        } else {
          m_parse = Parse::kData;  // NOP, GA, a stray SE and the rest carry nothing for us
        }
        break;
      case Parse::kVerb:
        on_verb(m_verb, b, out);
        m_parse = Parse::kData;
        break;
      case Parse::kSub:
        if (b == kIac) {
          m_parse = Parse::kSubIac;
        } else if (m_subLen < sizeof m_sub) {
          m_sub[m_subLen++] = b;
        }
        break;
      case Parse::kSubIac:
        if (b == kIac) {
          if (m_subLen < sizeof m_sub) m_sub[m_subLen++] = b;
          m_parse = Parse::kSub;
        } else {
          // SE ends it; anything else ends a malformed one all the same.
          on_subnegotiation();
          m_parse = Parse::kData;
        }
        break;
    }
  }
  *got = produced;
  return i;
}

}  // namespace vx::serial::telnet
