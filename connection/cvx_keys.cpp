// Keys and batching control: six query exchanges and the batching selection. None of them
// looks at the reply beyond its length.
#include "connection/cvx.h"
#include "connection/result_codes.h"

using vx::protocol::Cmd;

CVX::Result CVX::PrintBatching() {
  return QueryExchange(Cmd::KB);
}
CVX::Result CVX::PrintResult() {
  return QueryExchange(Cmd::KC);
}
CVX::Result CVX::BatchingStart() {
  return QueryExchange(Cmd::KS);
}
CVX::Result CVX::BatchingEnd() {
  return QueryExchange(Cmd::KP);
}
CVX::Result CVX::KeyNull() {
  return QueryExchange(Cmd::KZ);
}
CVX::Result CVX::KeyTare() {
  return QueryExchange(Cmd::KT);
}

CVX::Result CVX::BatchingSetCurrent(Long code) {
  const auto& cmd = vx::protocol::command(Cmd::HE);
  BeginExchange(cmd);
  // The frame keeps its 12 bytes: a code wider than five characters loses its tail.
  vx::protocol::format_code_field(m_ioBuf + vx::protocol::kPayloadAt,
                                  static_cast<std::int32_t>(code));
  return FinishExchange(cmd);
}
