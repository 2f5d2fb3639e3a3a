// A program built only from what the .deb installs (the headers under include/vx and
// libvxcore.a), as a user of the core library would build it: opens COM<n> (the device in
// VX_COM<n>), reads the weight and the stable flag, and prints the result codes.
//
// usage: use_core <port number>
#include <cstdio>
#include <cstdlib>

#include "connection/cvx.h"
#include "connection/result_codes.h"

int main(int argc, char** argv) {
  CVX vx;
  CVX::Long port = argc > 1 ? std::atoi(argv[1]) : 1;
  CVX::Result open = vx.Open(port, 9600);
  CVX::Result update = vx.UpdateWeightStr();
  CVX::Long stable = -1;
  CVX::Result read = vx.get_IsStable(&stable);
  CVX::Result close = vx.Close();
  std::printf("open=%ld update=%ld stable=%ld read=%ld close=%ld\n", static_cast<long>(open),
              static_cast<long>(update), static_cast<long>(stable), static_cast<long>(read),
              static_cast<long>(close));
  return open == vx::kOk && update == vx::kOk && read == vx::kOk ? 0 : 1;
}
