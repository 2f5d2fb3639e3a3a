// weigh_cpp DEVICE: one weight reading, then tare, through vx::Indicator.
#include <iostream>
#include <vx/vx.hpp>

// Prints the weight when the reading has a number, presses tare, then reads again for the tare
// flag. A std::system_error from a step skips the rest and gives exit code 1.
int main(int argc, char** argv) {
  try {
    auto ind = vx::Indicator::open(argc > 1 ? argv[1] : "/dev/ttyUSB0", 9600, 1);
    const vx::Reading r = ind.read_weight();
    if (r.value) {
      std::cout << "weight: " << *r.value << ' ' << r.unit << (r.stable() ? " (stable)" : "")
                << '\n';
    }
    ind.press(vx::Key::tare);
    std::cout << "tare: " << (ind.read_weight().flags.tare ? "on" : "off") << '\n';
  } catch (const std::system_error& e) {
    std::cerr << e.what() << " (code " << e.code().value() << ")\n";
    return 1;
  }
}
