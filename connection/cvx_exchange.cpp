// The exchange that every command runs: frame, write log, write, wait, read, length test,
// read log. Nothing is retried; only the text-length test of the two uploads looks at the
// reply's bytes.
#include <cstring>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "protocol/framing.h"

using vx::protocol::Accept;
using vx::protocol::Command;

namespace {

// The port's judge of a framed read, over the command's row.
vx::serial::FrameCheck judge_frame(const void* row, const std::uint8_t* bytes, std::int32_t n) {
  switch (vx::protocol::frame_verdict(*static_cast<const Command*>(row), bytes, n)) {
    case vx::protocol::FrameVerdict::kNotYet:
      return vx::serial::FrameCheck::kMore;
    case vx::protocol::FrameVerdict::kWhole:
      return vx::serial::FrameCheck::kWhole;
    case vx::protocol::FrameVerdict::kNotFrame:
      break;
  }
  return vx::serial::FrameCheck::kGap;
}

}  // namespace

void CVX::SetFramedReads(bool on) {
  m_framed = on;
}

bool CVX::FramedReads() const {
  return m_framed;
}

long long CVX::DiscardedBytes() const {
  return m_discarded;
}

void CVX::BeginExchange(const Command& cmd) {
  m_readLog[0] = '\0';
  m_writeLog[0] = '\0';
  vx::protocol::begin_frame(m_ioBuf, m_id, cmd);
}

CVX::Result CVX::FinishExchange(const Command& cmd) {
  vx::protocol::end_frame(m_ioBuf, cmd);
  std::memcpy(m_writeLog, m_ioBuf, static_cast<std::size_t>(cmd.frame_len));
  m_writeLog[cmd.frame_len] = '\0';

  // Framed, a byte that came after the last reply had ended would lead this one.
  if (m_framed) m_discarded += m_port->discard_waiting();
  if (!WritePort(cmd.frame_len)) return vx::kWriteFailed;
  vx::sleep_ms(cmd.wait_ms);

  const std::int32_t n = ReadPort(cmd.read_size, m_framed ? &cmd : nullptr);
  const bool accepted = cmd.accept == Accept::kExact ? n == cmd.accept_len : n >= cmd.accept_len;
  if (!accepted) return vx::kBadReply;

  m_ioBuf[n] = '\0';
  std::memcpy(m_readLog, m_ioBuf, static_cast<std::size_t>(n) + 1);
  return vx::kOk;
}

CVX::Result CVX::QueryExchange(vx::protocol::Cmd c) {
  const Command& cmd = vx::protocol::command(c);
  BeginExchange(cmd);
  Result r = FinishExchange(cmd);
  // HT and ST: a reply whose text is not the record's length is refused, but stays logged.
  if (r == vx::kOk && cmd.text_len != 0 &&
      std::strlen(m_ioBuf) != static_cast<std::size_t>(cmd.text_len))
    r = vx::kBadReply;
  return r;
}

// The count is an index into m_ioBuf: a backend that reports more than it was asked for, or
// a failure other than -1, is held to 0..n or -1.
std::int32_t CVX::ReadPort(std::int32_t n, const Command* framed_on) {
  auto* buf = reinterpret_cast<std::uint8_t*>(m_ioBuf);
  const std::int32_t got =
      framed_on != nullptr
          ? m_port->read_framed(buf, n, vx::serial::FrameJudge{judge_frame, framed_on})
          : m_port->read(buf, n);
  if (got < 0) return -1;
  return got > n ? n : got;
}

bool CVX::WritePort(std::int32_t n) {
  return m_port->write(reinterpret_cast<const std::uint8_t*>(m_ioBuf), n);
}

CVX::Result CVX::get_WriteStr(AutoStr* pVal) {
  *pVal = vx::autostr_from_bytes(m_writeLog, sizeof m_writeLog);
  return *pVal != nullptr ? vx::kOk : vx::kOutOfMemory;
}

CVX::Result CVX::get_ReadStr(AutoStr* pVal) {
  *pVal = vx::autostr_from_bytes(m_readLog, sizeof m_readLog);
  return *pVal != nullptr ? vx::kOk : vx::kOutOfMemory;
}
