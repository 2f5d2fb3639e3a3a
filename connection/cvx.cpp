#include "connection/cvx.h"

#include <cstdio>

#include "connection/result_codes.h"

// Nothing to allocate: until a weight is read, get_WeightStr gives "No data.".
CVX::CVX() = default;

CVX::~CVX() {
  m_systemPort.close();
  vx::autostr_free(m_weightStr);
}

void CVX::attach_port(vx::serial::Port* port) {
  m_port = port != nullptr ? port : &m_systemPort;
}

CVX::Result CVX::get_ID(Long* pVal) {
  *pVal = m_id;
  return vx::kOk;
}

CVX::Result CVX::put_ID(Long newVal) {
  if (newVal < 1 || newVal > kMaxId) return vx::kBadAddress;
  m_id = static_cast<std::int32_t>(newVal);
  return vx::kOk;
}

CVX::Result CVX::Open(Long nCom, Long rate) {
  // The name is built in the exchange buffer; the logs stay as they are.
  std::snprintf(m_ioBuf, sizeof m_ioBuf, "COM%d", static_cast<int>(nCom));
  char device[vx::protocol::kBufSize];
  if (!vx::serial::device_for_port(static_cast<std::int32_t>(nCom), device, sizeof device)) {
    m_port->close();
    return vx::kPortFailed;
  }
  return OpenDevice(device, rate);
}

CVX::Result CVX::OpenDevice(const char* device, Long rate) {
  return m_port->open(device, static_cast<std::int32_t>(rate)) == 0 ? vx::kOk : vx::kPortFailed;
}

vx::serial::OpenReport CVX::LastOpen() const {
  return m_port->last_open();
}

vx::serial::LossReport CVX::LastLoss() const {
  return m_port->last_loss();
}

CVX::Result CVX::Close() {
  m_port->close();
  return vx::kOk;
}
