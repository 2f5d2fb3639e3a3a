// The batching record: eight values kept locally, sent with "HA" and fetched with "HT". The
// frames carry them in the wire order, which is neither the fields' nor the interface's.
#include "connection/cvx.h"
#include "connection/result_codes.h"

using vx::protocol::Cmd;

#define VX_BT_PROPERTY(name)                      \
  CVX::Result CVX::get_##name(Long* pVal) {       \
    *pVal = m_##name;                             \
    return vx::kOk;                               \
  }                                               \
  CVX::Result CVX::put_##name(Long newVal) {      \
    m_##name = static_cast<std::int32_t>(newVal); \
    return vx::kOk;                               \
  }

VX_BT_PROPERTY(bt_code)
VX_BT_PROPERTY(bt_final)
VX_BT_PROPERTY(bt_optional)
VX_BT_PROPERTY(bt_preliminary)
VX_BT_PROPERTY(bt_fall)
VX_BT_PROPERTY(bt_over)
VX_BT_PROPERTY(bt_zeroband)
#undef VX_BT_PROPERTY

// 64 bits on the interface, 32 in the field: the low half is kept, read back with its sign.
CVX::Result CVX::get_bt_under(LongLong* pVal) {
  *pVal = m_bt_under;
  return vx::kOk;
}

CVX::Result CVX::put_bt_under(LongLong newVal) {
  m_bt_under = static_cast<std::int32_t>(static_cast<std::uint32_t>(newVal & 0xFFFFFFFFu));
  return vx::kOk;
}

CVX::Result CVX::DownloadBatchingSettings() {
  const auto& cmd = vx::protocol::command(Cmd::HA);
  BeginExchange(cmd);
  const std::int32_t wire[vx::protocol::kBatchingValues] = {
      m_bt_code,  m_bt_zeroband, m_bt_optional, m_bt_preliminary,
      m_bt_final, m_bt_fall,     m_bt_over,     m_bt_under};
  vx::protocol::format_batching(m_ioBuf + vx::protocol::kPayloadAt, wire);
  return FinishExchange(cmd);
}

CVX::Result CVX::UploadBatchingSettings() {
  const Result r = QueryExchange(Cmd::HT);
  if (r != vx::kOk) return r;
  std::int32_t* const wire[vx::protocol::kBatchingValues] = {
      &m_bt_code,  &m_bt_zeroband, &m_bt_optional, &m_bt_preliminary,
      &m_bt_final, &m_bt_fall,     &m_bt_over,     &m_bt_under};
  vx::protocol::parse_batching(m_ioBuf + vx::protocol::kPayloadAt, wire);
  return vx::kOk;  // however many values the reply gave
}
