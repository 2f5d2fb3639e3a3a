// Weight and status: the "KW" exchange, the weight string and the seven flags read from the
// status byte (index 7 of the read log), each the inverse of its bit.
#include "connection/cvx.h"
#include "connection/result_codes.h"

using vx::protocol::Cmd;

CVX::Result CVX::UpdateWeightStr() {
  const auto& cmd = vx::protocol::command(Cmd::KW);
  BeginExchange(cmd);
  const Result r = FinishExchange(cmd);
  if (r != vx::kOk) return r;
  if (!vx::autostr_assign_bytes(&m_weightStr, m_ioBuf, static_cast<std::uint32_t>(cmd.accept_len)))
    return vx::kOutOfMemory;
  return vx::kOk;
}

CVX::Result CVX::get_WeightStr(AutoStr* pVal) {
  *pVal = vx::autostr_alloc(m_weightStr, vx::autostr_len(m_weightStr));
  return *pVal != nullptr ? vx::kOk : vx::kOutOfMemory;
}

CVX::Result CVX::put_WeightStr(AutoStr) {
  return vx::kReadOnly;
}

CVX::Result CVX::Flag(unsigned mask, Long* pVal) const {
  *pVal = (static_cast<unsigned char>(m_readLog[7]) & mask) == 0 ? 1 : 0;
  return vx::kOk;
}

CVX::Result CVX::get_IsZero(Long* pVal) {
  return Flag(0x01, pVal);
}
CVX::Result CVX::get_IsTare(Long* pVal) {
  return Flag(0x02, pVal);
}
CVX::Result CVX::get_IsGross(Long* pVal) {
  return Flag(0x04, pVal);
}
CVX::Result CVX::get_IsHold(Long* pVal) {
  return Flag(0x08, pVal);
}
CVX::Result CVX::get_IsLow(Long* pVal) {
  return Flag(0x10, pVal);
}
CVX::Result CVX::get_IsHigh(Long* pVal) {
  return Flag(0x20, pVal);
}
CVX::Result CVX::get_IsStable(Long* pVal) {
  return Flag(0x40, pVal);
}
