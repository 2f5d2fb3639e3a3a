// Weight and status: the "KW" exchange, the weight string and the seven flags read from the
// status byte of the read log, that is of the last accepted reply, whatever command it answered.
#include "connection/cvx.h"
#include "connection/result_codes.h"

using vx::protocol::Cmd;
using vx::protocol::StatusBit;

CVX::Result CVX::UpdateWeightStr() {
  const auto& cmd = vx::protocol::command(Cmd::KW);
  BeginExchange(cmd);
  const Result r = FinishExchange(cmd);
  if (r != vx::kOk) return r;
  // The string starts at the frame's first byte, not at the payload. A failed exchange returns
  // before this line, so the previous weight string stays readable.
  if (!vx::autostr_assign_bytes(&m_weightStr, m_ioBuf, static_cast<std::uint32_t>(cmd.accept_len)))
    return vx::kOutOfMemory;
  return vx::kOk;
}

// Hands out a newly allocated string, never m_weightStr itself, which the next UpdateWeightStr may
// replace and the destructor frees.
CVX::Result CVX::get_WeightStr(AutoStr* pVal) {
  // The array has no terminator, so its length of 8 is passed along with it.
  static constexpr vx::AutoChar kNoData[] = {'N', 'o', ' ', 'd', 'a', 't', 'a', '.'};
  *pVal = m_weightStr ? vx::autostr_alloc(m_weightStr, vx::autostr_len(m_weightStr))
                      : vx::autostr_alloc(kNoData, sizeof kNoData / sizeof kNoData[0]);
  return *pVal != nullptr ? vx::kOk : vx::kOutOfMemory;
}

CVX::Result CVX::put_WeightStr(AutoStr) {
  return vx::kReadOnly;
}

CVX::Result CVX::Flag(StatusBit bit, Long* pVal) const {
  // The cast keeps a status byte of 0x80 or more from turning negative. Before the first accepted
  // reply the log holds zero bytes, so the status tested is 0. BeginExchange overwrites only the
  // log's first byte.
  const auto status = static_cast<unsigned char>(m_readLog[vx::protocol::kStatusAt]);
  *pVal = vx::protocol::status_flag(status, bit) ? 1 : 0;
  return vx::kOk;
}

CVX::Result CVX::get_IsZero(Long* pVal) {
  return Flag(vx::protocol::kZeroBit, pVal);
}
CVX::Result CVX::get_IsTare(Long* pVal) {
  return Flag(vx::protocol::kTareBit, pVal);
}
CVX::Result CVX::get_IsGross(Long* pVal) {
  return Flag(vx::protocol::kGrossBit, pVal);
}
CVX::Result CVX::get_IsHold(Long* pVal) {
  return Flag(vx::protocol::kHoldBit, pVal);
}
CVX::Result CVX::get_IsLow(Long* pVal) {
  return Flag(vx::protocol::kLowBit, pVal);
}
CVX::Result CVX::get_IsHigh(Long* pVal) {
  return Flag(vx::protocol::kHighBit, pVal);
}
CVX::Result CVX::get_IsStable(Long* pVal) {
  return Flag(vx::protocol::kStableBit, pVal);
}
