// The core's Win32 serial backend under Wine, without COM: open the simulator's port by
// number, fetch one weight reply and show it.
// usage: serial_smoke <COM port number>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "connection/cvx.h"
#include "tests/wine/check.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::printf("usage: serial_smoke <COM port number>\n");
    return 2;
  }
  CVX vx;
  CHECK_EQ(vx.Open(std::atol(argv[1]), 9600), 0l);
  CHECK_EQ(vx.UpdateWeightStr(), 0l);
  CVX::AutoStr reply = nullptr;
  CHECK_EQ(vx.get_ReadStr(&reply), 0l);
  std::wstring text = reply ? std::wstring(reply, vx::autostr_len(reply)) : L"";
  vx::autostr_free(reply);
  CHECK_EQ(text.size(), 22u);
  std::printf("reply: %s\n", vxtest::narrow(text.substr(0, 20).c_str()).c_str());
  CHECK_EQ(vx.Close(), 0l);
  return vxtest::finish("serial_smoke");
}
