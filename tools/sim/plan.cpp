/*
 * Runs the simulator from two files in a folder. serve_plan polls on a fixed tick:
 * Server::poll_plan reads DIR/plan and hands each directive to apply, then write_state publishes
 * the outcome in DIR/state. The simulator sits behind a pointer that is null after "gone" or a
 * failed "fresh", and both apply and write_state test it first. parse_fault turns the tokens of a
 * fault directive into a Fault and depends on nothing in Server.
 */
#include "plan.h"

#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace vxsim {

namespace {

// 2,000,000 ns is 2 ms, the longest wait between two looks at the plan file.
constexpr long kPollNs = 2'000'000;

// Base 0 lets a plan write 59 or 0x3b for the same value. The empty check is needed because strtol
// gives 0 for empty text with end on the terminator, which would pass as a number.
std::optional<long> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 0);
  if (*end != '\0' || errno != 0 || v < 0) return std::nullopt;
  return v;
}

// Two digits make one byte, so "4b0d" gives 0x4b, 0x0d and an odd length is refused. Empty input
// gives an empty string, which is a value and not nullopt.
std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long v = std::strtol(pair.c_str(), &end, 16);
    if (*end != '\0') return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

std::string to_hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each char as unsigned keeps c >> 4 within 0..15; a negative char would index before
  // the digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

template <typename Record>
std::string joined(const Record& r) {
  std::string out;
  for (std::size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + std::to_string(r[i]);
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whole or not at all: a reader never sees half a file.
void replace_file(const std::string& path, const std::string& text) {
  // The temporary file stands beside the target because a rename replaces a file in one step only
  // within one filesystem. The inner block closes the stream, and so flushes it, before the
  // rename.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

class Server {
 public:
  Server(std::string dir, std::string link, const std::function<void(IndicatorSim&)>& configure)
      : dir_(std::move(dir)), link_(std::move(link)), configure_(configure) {}

  // The old simulator goes before the new one is built, so the two never hold the link at the same
  // time. When construction, configuration or linking throws, sim_ stays null and write_state
  // reports "gone".
  bool fresh() {
    sim_.reset();
    try {
      sim_ = std::make_unique<IndicatorSim>();
      configure_(*sim_);
      sim_->make_link(link_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vxsim: %s\n", e.what());
      sim_.reset();
      return false;
    }
    return true;
  }

  // Applies DIR/plan when it is new; false on a directive that could not be carried out.
  bool poll_plan() {
    std::istringstream in(read_file(dir_ + "/plan"));
    std::string line;
    // A missing or empty plan, one without a leading "seq ", and the plan already applied all
    // count as nothing to do. The whole line is compared, so any change to it, up or down, makes
    // the plan new.
    if (!std::getline(in, line) || line.rfind("seq ", 0) != 0 || line == seq_) return true;
    // Recorded before the directives run, so a plan that fails is not tried again at the next
    // tick. In the loop below apply stands left of &&, so later directives still run after one has
    // failed.
    seq_ = line;
    plan_ok_ = true;
    while (std::getline(in, line)) plan_ok_ = apply(line) && plan_ok_;
    if (!plan_ok_) std::fprintf(stderr, "vxsim: plan %s not carried out whole\n", seq_.c_str());
    return plan_ok_;
  }

  void write_state() {
    std::string state = seq_ + (plan_ok_ ? "\nplan ok\n" : "\nplan failed\n");
    if (sim_) {
      state += std::string("hung_up ") + (sim_->hung_up() ? "1" : "0") + "\n";
      state += "batching " + joined(sim_->batching()) + "\n";
      state += "system " + joined(sim_->system_settings()) + "\n";
      for (const std::string& f : sim_->frames()) state += "frame " + to_hex(f) + "\n";
    } else {
      state += "gone\n";
    }
    // Called on each tick, but the file is replaced only when the text differs from the last one
    // written.
    if (state == last_state_) return;
    replace_file(dir_ + "/state", state);
    last_state_ = state;
  }

 private:
  // Splits at the first space and keeps the rest untouched, so a weight text may hold spaces of
  // its own. "fresh" and "gone" work without a simulator; the other directives fail until a
  // "fresh" succeeds.
  bool apply(const std::string& line) {
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "fresh") return fresh();
    if (word == "gone") {
      sim_.reset();
      return true;
    }
    if (!sim_) return false;
    if (word == "status") {
      const auto v = number(rest);
      if (v && *v <= 255) sim_->set_status(static_cast<std::uint8_t>(*v));
      return v && *v <= 255;
    }
    if (word == "weight") {
      sim_->set_weight(rest);
      return true;
    }
    if (word == "xon-xoff") {
      try {
        sim_->set_software_flow_control(rest == "on");
      } catch (const std::exception&) {
        return false;
      }
      return rest == "on" || rest == "off";
    }
    if (word == "clear-frames") {
      sim_->clear_frames();
      return true;
    }
    if (word == "fault") {
      const std::size_t sp = rest.find(' ');
      // A CODE with no SPEC gives parse_fault an empty text, which yields a default Fault.
      const auto fault = parse_fault(sp == std::string::npos ? "" : rest.substr(sp + 1));
      if (fault) sim_->set_fault(rest.substr(0, sp), *fault);
      return fault.has_value();
    }
    return false;
  }

  std::string dir_, link_;
  // A reference, not a copy: the function given to serve_plan must outlive the server, since each
  // "fresh" calls it again.
  const std::function<void(IndicatorSim&)>& configure_;
  std::unique_ptr<IndicatorSim> sim_;
  std::string seq_;
  bool plan_ok_ = true;
  std::string last_state_;
};

}  // namespace

std::optional<Fault> parse_fault(const std::string& spec) {
  Fault f;
  std::istringstream in(spec);
  std::string token;
  while (in >> token) {
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos) return std::nullopt;
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    if (key == "bytes") {
      // bytes is the one key whose value is hex text, so it is handled before the number check the
      // other keys share.
      f.bytes = from_hex(value);
      if (!f.bytes) return std::nullopt;
      continue;
    }
    const auto v = number(value);
    if (!v) return std::nullopt;
    const int n = static_cast<int>(*v);
    if (key == "reply") {
      f.reply = n != 0;
    } else if (key == "length") {
      f.length = static_cast<std::size_t>(n);
    } else if (key == "delay") {
      f.delay_ms = n;
    } else if (key == "split") {
      f.split_at = static_cast<std::size_t>(n);
    } else if (key == "pause") {
      f.pause_ms = n;
    } else if (key == "hang_up") {
      f.hang_up = n != 0;
    } else if (key == "burst") {
      f.burst_ms = n;
    } else if (key == "burst_bytes") {
      f.burst_bytes = static_cast<std::size_t>(n);
    } else if (key == "jitter") {
      f.jitter_ms = n;
    } else if (key == "seed") {
      f.seed = static_cast<unsigned>(n);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

int serve_plan(const std::string& dir, const std::string& link,
               const std::function<void(IndicatorSim&)>& configure, const sigset_t& stop) {
  // A plan left from an earlier run is not this run's: gone before the link shows we are up.
  std::remove((dir + "/plan").c_str());
  Server server(dir, link, configure);
  // The first simulator must start or the program ends; a later "fresh" that fails only marks its
  // plan as failed.
  if (!server.fresh()) return 1;
  server.write_state();
  std::printf("vxsim: plan %s\n", dir.c_str());
  std::fflush(stdout);
  const timespec tick{0, kPollNs};
  for (;;) {
    // The wait for a stop signal is also the loop's pause. A signal gives its positive number and
    // ends the loop; a timeout gives -1 and leads to the next poll.
    if (sigtimedwait(&stop, nullptr, &tick) >= 0) return 0;
    server.poll_plan();
    server.write_state();
  }
}

}  // namespace vxsim
