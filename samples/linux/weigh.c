/* weigh DEVICE: one weight reading, printed as "weight: 1250 kg (stable)". DEVICE is a path
 * (/dev/ttyUSB0) or a URL (rfc2217://host:port). */
#include <stdio.h>
#include <vx/vx.h>

int main(int argc, char** argv) {
  const char* device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
  char cause[256];
  vx_indicator* ind = NULL;
  if (vx_open(device, 9600, 1, &ind, cause, sizeof cause) != VX_OK) {
    fprintf(stderr, "cannot open: %s\n", cause);
    return 1;
  }
  char text[VX_TEXT_MAX];
  vx_weight w;
  const int r = vx_read_weight(ind, text, sizeof text, &w);
  if (r != VX_OK) {
    fprintf(stderr, "no reading: %s\n", vx_strerror(r));
  } else if (w.has_value) {
    printf("weight: %g %s%s\n", w.value, w.unit, w.flags.stable ? " (stable)" : "");
  } else {
    printf("no number in: %s", text);
  }
  vx_close(ind);
  return r == VX_OK ? 0 : 1;
}
