// The network backend on Winsock, for Wine: CVX through a NetworkPort to a device server.
// usage: net_check URL RATE. Opens, reads the weight and selects batching code 7; prints each
// result and the weight reply, exits 0 only when all of them succeeded.
#include <cstdio>
#include <cstdlib>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "serial/network_port.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: net_check URL RATE\n");
    return 2;
  }
  vx::serial::NetworkPort port;
  CVX cvx;
  cvx.attach_port(&port);
  const CVX::Result opened = cvx.OpenDevice(argv[1], std::strtol(argv[2], nullptr, 10));
  std::printf("open %ld (error %d)\n", static_cast<long>(opened), port.error());
  if (opened != vx::kOk) return 1;
  const CVX::Result weight = cvx.UpdateWeightStr();
  vx::AutoStr text = nullptr;
  cvx.get_ReadStr(&text);
  std::printf("weight %ld: %ls", static_cast<long>(weight), text);
  vx::autostr_free(text);
  const CVX::Result select = cvx.BatchingSetCurrent(7);
  std::printf("select %ld\n", static_cast<long>(select));
  cvx.Close();
  return weight == vx::kOk && select == vx::kOk ? 0 : 1;
}
