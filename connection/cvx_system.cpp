// The system settings record: 24 numbered settings kept locally, sent with "SF" and fetched
// with "ST".
#include "connection/cvx.h"
#include "connection/result_codes.h"

using vx::protocol::Cmd;

CVX::Result CVX::get_SystemSettings(Long number, Long* pVal) {
  if (!vx::protocol::is_setting_number(static_cast<std::int32_t>(number)))
    return vx::kNoSuchSetting;
  *pVal = m_sysSettings[number];
  return vx::kOk;
}

CVX::Result CVX::put_SystemSettings(Long number, Long newVal) {
  if (!vx::protocol::is_setting_number(static_cast<std::int32_t>(number)))
    return vx::kNoSuchSetting;
  m_sysSettings[number] = static_cast<std::int32_t>(newVal);
  return vx::kOk;
}

CVX::Result CVX::DownloadSystemSettings() {
  const auto& cmd = vx::protocol::command(Cmd::SF);
  BeginExchange(cmd);
  vx::protocol::format_system(m_ioBuf + vx::protocol::kPayloadAt, m_sysSettings);
  return FinishExchange(cmd);
}

CVX::Result CVX::UploadSystemSettings() {
  const Result r = QueryExchange(Cmd::ST);
  if (r != vx::kOk) return r;
  vx::protocol::parse_system(m_ioBuf + vx::protocol::kPayloadAt, m_sysSettings);
  return vx::kOk;  // however many settings the reply gave
}
