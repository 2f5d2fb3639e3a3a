// CVX: one connection to one indicator. Every operation of the automation interface is a
// member here, with the interface's own argument and result types, so the COM server wraps
// it without a second copy of any operation. The members live in this folder: the port and
// the address in cvx.cpp, the exchange and its logs in cvx_exchange.cpp, and one file per
// command family (cvx_weight.cpp, cvx_keys.cpp, cvx_batching.cpp, cvx_system.cpp). What the
// wire looks like is protocol/'s; the port behind the line is serial/'s.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "protocol/commands.h"
#include "serial/port.h"

class CVX {
 public:
  using Long = vx::Long;
  using LongLong = vx::LongLong;
  using Result = vx::Result;
  using AutoStr = vx::AutoStr;

  CVX();
  ~CVX();  // closes a port still held and frees the weight string
  CVX(const CVX&) = delete;
  CVX& operator=(const CVX&) = delete;

  // Routes all port traffic to `port` (not owned); null restores the system port. For the
  // port a face made for a name (serial/open.h: a device server's, say) and for tests that
  // stand in for the line.
  void attach_port(vx::serial::Port* port);

  // Framed reads: each read ends as soon as its bytes are the reply the command accepts, and
  // input left over from an earlier reply is thrown away before each frame is written. Off
  // by default: the COM server's reads end on the gap. Not a member of the automation
  // interface.
  void SetFramedReads(bool on);
  bool FramedReads() const;
  // Bytes thrown away before frames since the object was made.
  long long DiscardedBytes() const;

  // Port.
  Result Open(Long nCom, Long rate);
  // Opens a device by its path (or any name the port in use takes) in place of a port
  // number; not a member of the automation interface.
  Result OpenDevice(const char* device, Long rate);
  // Why the last open failed and the rate the line took, from the port in use; not a member
  // of the automation interface.
  vx::serial::OpenReport LastOpen() const;
  // How the port in use lost its line, if it did: a failed exchange on a lost line fails
  // again until the port is closed and opened. Not a member of the automation interface.
  vx::serial::LossReport LastLoss() const;
  Result Close();

  // Weight and status.
  Result UpdateWeightStr();
  Result get_WeightStr(AutoStr* pVal);
  Result put_WeightStr(AutoStr newVal);
  Result get_IsZero(Long* pVal);
  Result get_IsTare(Long* pVal);
  Result get_IsGross(Long* pVal);
  Result get_IsHold(Long* pVal);
  Result get_IsLow(Long* pVal);
  Result get_IsHigh(Long* pVal);
  Result get_IsStable(Long* pVal);

  // Keys and batching control.
  Result PrintBatching();
  Result PrintResult();
  Result BatchingStart();
  Result BatchingEnd();
  Result KeyNull();
  Result KeyTare();
  Result BatchingSetCurrent(Long code);

  // Batching record.
  Result get_bt_code(Long* pVal);
  Result put_bt_code(Long newVal);
  Result get_bt_final(Long* pVal);
  Result put_bt_final(Long newVal);
  Result get_bt_optional(Long* pVal);
  Result put_bt_optional(Long newVal);
  Result get_bt_preliminary(Long* pVal);
  Result put_bt_preliminary(Long newVal);
  Result get_bt_fall(Long* pVal);
  Result put_bt_fall(Long newVal);
  Result get_bt_over(Long* pVal);
  Result put_bt_over(Long newVal);
  Result get_bt_under(LongLong* pVal);
  Result put_bt_under(LongLong newVal);
  Result get_bt_zeroband(Long* pVal);
  Result put_bt_zeroband(Long newVal);
  Result DownloadBatchingSettings();
  Result UploadBatchingSettings();

  // System settings record.
  Result get_SystemSettings(Long number, Long* pVal);
  Result put_SystemSettings(Long number, Long newVal);
  Result DownloadSystemSettings();
  Result UploadSystemSettings();

  // Address and logs. ID takes 1..kMaxId, as published; the frame carries its first two digits.
  static constexpr Long kMaxId = 999;
  Result get_ID(Long* pVal);
  Result put_ID(Long newVal);
  Result get_WriteStr(AutoStr* pVal);
  Result get_ReadStr(AutoStr* pVal);

 private:
  std::int32_t ReadPort(std::int32_t n, const vx::protocol::Command* framed_on = nullptr);
  bool WritePort(std::int32_t n);

  // The exchange in two halves around the payload: BeginExchange clears the logs and writes
  // the address and code; the caller formats its payload at m_ioBuf + kPayloadAt;
  // FinishExchange ends the frame, writes, waits, reads and accepts the reply.
  void BeginExchange(const vx::protocol::Command& cmd);
  Result FinishExchange(const vx::protocol::Command& cmd);
  // The exchange without payload of the eight query commands, each from its own row.
  Result QueryExchange(vx::protocol::Cmd cmd);
  Result Flag(vx::protocol::StatusBit bit, Long* pVal) const;

  // The operating system's port, which holds the handle; m_port names it unless a port is
  // attached.
  vx::serial::SystemPort m_systemPort;
  vx::serial::Port* m_port = &m_systemPort;

  char m_ioBuf[vx::protocol::kBufSize] = {};
  char m_readLog[vx::protocol::kBufSize] = {};
  char m_writeLog[vx::protocol::kBufSize] = {};
  std::int32_t m_id = 1;
  AutoStr m_weightStr = nullptr;  // null until a weight is read
  std::int32_t m_bt_code = 0;
  std::int32_t m_bt_fall = 0;
  std::int32_t m_bt_final = 0;
  std::int32_t m_bt_optional = 0;
  std::int32_t m_bt_over = 0;
  std::int32_t m_bt_preliminary = 0;
  std::int32_t m_bt_under = 0;
  std::int32_t m_bt_zeroband = 0;
  std::int32_t m_sysSettings[vx::protocol::kSettingSlots] = {};
  bool m_framed = false;
  long long m_discarded = 0;
};
