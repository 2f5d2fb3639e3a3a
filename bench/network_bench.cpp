// Benchmarks of the network backend through Debian's ser2net in front of the simulator's pty:
// the weight exchange over rfc2217:// and tcp:// against the same pty opened directly, in
// turns; pyserial's RFC 2217 client on the same ser2net; and 16 and 64 indicators behind
// ser2net polled in parallel against one alone; the time a lost line takes to come back after
// ser2net restarts. Rows as report.h prints them.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "indicator/indicator.h"
#include "indicator_sim.h"
#include "report.h"
#include "run_program.h"
#include "serial/open.h"

namespace {

using vxbench::Clock;
using vxbench::error_row;
using vxbench::fmt;
using vxbench::ms_between;
using vxbench::Row;
using vxbench::run_program;
using vxbench::Stats;
using vxbench::stats_of;

constexpr int kRate = 115200;

struct Options {
  bool quick = false;
  std::string ser2net = "/usr/sbin/ser2net";
  std::string python = "/usr/bin/python3";
  std::string pyscript;
};
Options g_opt;

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// Ports in the kernel's listening state (a probe connection would take the device).
bool listening(const std::vector<int>& ports) {
  std::ifstream f("/proc/net/tcp");
  std::string line;
  std::vector<int> seen;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (state == "0A") seen.push_back(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
  }
  for (int p : ports) {
    bool found = false;
    for (int s : seen) found = found || s == p;
    if (!found) return false;
  }
  return true;
}

// One ser2net process with an rfc2217 and a raw tcp accepter in front of each pty, stopped by
// its pid when this goes.
class Ser2net {
 public:
  Ser2net(const std::vector<std::string>& ptys, bool chardelay) {
    char dir[] = "/tmp/vxbench-ser2net.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::ofstream yaml(dir_ + "/ser2net.yaml");
    for (std::size_t i = 0; i < ptys.size(); ++i) {
      rfc_.push_back(free_port());
      tcp_.push_back(free_port());
      for (const bool telnet : {true, false}) {
        yaml << "connection: &" << (telnet ? "rfc" : "tcp") << i << "\n"
             << "  accepter: " << (telnet ? "telnet(rfc2217),tcp" : "tcp") << ",127.0.0.1,"
             << (telnet ? rfc_.back() : tcp_.back()) << "\n"
             << "  connector: serialdev," << ptys[i] << "," << kRate << "n81,local\n";
        if (!chardelay) yaml << "  options:\n    chardelay: false\n";
      }
    }
    yaml.close();
    start();
  }
  // Starts the process on the same configuration, ports included; true once it listens.
  bool start() {
    const std::string conf = dir_ + "/ser2net.yaml";
    const std::string log = dir_ + "/ser2net.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<std::string> args = {g_opt.ser2net, "-n", "-c", conf, "-P", dir_ + "/pid"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    std::vector<int> all = rfc_;
    all.insert(all.end(), tcp_.begin(), tcp_.end());
    for (int i = 0; i < 1000 && pid_ > 0 && !listening(all); ++i) usleep(5000);
    ok_ = pid_ > 0 && listening(all);
    return ok_;
  }
  // Ends the process by its pid, its connections with it.
  void stop() {
    if (pid_ > 0) {
      // With many accepters ser2net may not end on SIGTERM; it gets 2 s.
      kill(pid_, SIGTERM);
      int i = 0;
      while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (++i == 40) kill(pid_, SIGKILL);
        usleep(50000);
      }
    }
    pid_ = -1;
    ok_ = false;
  }
  ~Ser2net() {
    stop();
    if (!dir_.empty()) {
      std::remove((dir_ + "/ser2net.yaml").c_str());
      std::remove((dir_ + "/ser2net.log").c_str());
      std::remove((dir_ + "/pid").c_str());
      rmdir(dir_.c_str());
    }
  }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;

  bool ok() const { return ok_; }
  std::string url(bool telnet, std::size_t i) const {
    return std::string(telnet ? "rfc2217" : "tcp") +
           "://127.0.0.1:" + std::to_string(telnet ? rfc_[i] : tcp_[i]);
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
  std::vector<int> rfc_;
  std::vector<int> tcp_;
};

// ser2net frees the pty a moment after its client leaves; a client that comes sooner is told
// that the device is in use and dropped, so opens are tried a few times.
// CVX on the port the factory makes for a device server's URL.
struct Line {
  std::unique_ptr<vx::serial::Port> port;
  CVX cvx;
};

bool open_retrying(Line& line, const std::string& device) {
  const vx::serial::Target target = vx::serial::resolve_name(device);
  line.port = vx::serial::make_port(target);
  if (line.port == nullptr) return false;
  CVX& cvx = line.cvx;
  cvx.attach_port(line.port.get());
  for (int i = 0; i < 40; ++i) {
    if (cvx.OpenDevice(target.device.c_str(), kRate) == vx::kOk &&
        cvx.UpdateWeightStr() == vx::kOk) {
      return true;
    }
    cvx.Close();
    usleep(50000);
  }
  return false;
}

std::string stats_text(const Stats& s) {
  return fmt("%.3f ms median, ", s.median) + fmt("%.3f p99", s.p99) + " (n=" + std::to_string(s.n) +
         ")";
}

// The weight exchange on the pty directly and through ser2net, in blocks taken in turns on the
// same simulator, since only one client at a time may hold its pty.
void bench_paths() {
  const std::string group = "Weight exchange through ser2net 4.3 vs the same pty directly, " +
                            std::to_string(kRate) + " baud, replies at once";
  vxsim::IndicatorSim sim;
  Ser2net standard({sim.slave_path()}, true);
  Ser2net prompt({sim.slave_path()}, false);
  if (!standard.ok() || !prompt.ok()) {
    vxbench::emit(error_row(group, "ser2net", "ser2net did not start or listen"));
    return;
  }
  struct Path {
    std::string label;
    std::string device;
    std::vector<double> ms;
    int failures = 0;
  };
  std::vector<Path> paths = {
      {"pty directly (reference)", sim.slave_path(), {}, 0},
      {"rfc2217://, ser2net as installed (chardelay on)", standard.url(true, 0), {}, 0},
      {"tcp://, ser2net as installed (chardelay on)", standard.url(false, 0), {}, 0},
      {"rfc2217://, ser2net with chardelay: false", prompt.url(true, 0), {}, 0},
      {"tcp://, ser2net with chardelay: false", prompt.url(false, 0), {}, 0},
  };
  const int rounds = g_opt.quick ? 1 : 10;
  const int block = g_opt.quick ? 3 : 40;
  for (int round = 0; round < rounds; ++round) {
    for (Path& p : paths) {
      Line line;
      CVX& cvx = line.cvx;
      if (!open_retrying(line, p.device)) {
        ++p.failures;
        continue;
      }
      for (int i = 0; i < block; ++i) {
        const auto t0 = Clock::now();
        if (cvx.UpdateWeightStr() != vx::kOk) ++p.failures;
        p.ms.push_back(ms_between(t0, Clock::now()));
      }
      cvx.Close();
    }
  }
  const Stats pty = stats_of(paths[0].ms);
  for (const Path& p : paths) {
    const Stats s = stats_of(p.ms);
    Row r;
    r.group = group;
    r.figure = p.label;
    r.measured = stats_text(s);
    if (&p == &paths[0]) {
      r.reference = "floor 20.000 ms (the gap that ends a read of 30)";
      r.compare = fmt("%+.3f ms", s.median - 20.0);
      r.target = "reference";
    } else {
      r.reference = fmt("%.3f ms median on the pty directly", pty.median);
      r.compare = fmt("%+.3f ms", s.median - pty.median);
      r.target = "within 1 ms of the pty's median";
      r.meets(s.n > 0 && s.median - pty.median <= 1.0 && p.failures == 0);
    }
    if (p.failures != 0) r.note = std::to_string(p.failures) + " failures";
    r.value("median_ms", s.median).value("p99_ms", s.p99).value("pty_median_ms", pty.median);
    vxbench::emit(r);
  }
}

void bench_pyserial() {
  const std::string group = "Python peer through the same ser2net (rfc2217 accepter)";
  const std::string figure =
      "pyserial rfc2217://...?ign_set_control, read(30), timeout 0.62, inter_byte_timeout 0.02";
  vxsim::IndicatorSim sim;
  Ser2net server({sim.slave_path()}, true);
  if (!server.ok()) {
    vxbench::emit(error_row(group, figure, "ser2net did not start or listen"));
    return;
  }
  const int n = g_opt.quick ? 2 : 10;
  std::string out;
  const int rc = run_program(
      {g_opt.python, g_opt.pyscript, server.url(true, 0) + "?ign_set_control", std::to_string(n)},
      &out);
  std::vector<double> py;
  std::istringstream in(out);
  for (double v; in >> v;) py.push_back(v);
  usleep(200000);  // ser2net frees the pty
  Line line;
  CVX& cvx = line.cvx;
  std::vector<double> ours;
  if (open_retrying(line, server.url(true, 0))) {
    for (int i = 0; i < (g_opt.quick ? 3 : 50); ++i) {
      const auto t0 = Clock::now();
      (void)cvx.UpdateWeightStr();
      ours.push_back(ms_between(t0, Clock::now()));
    }
    cvx.Close();
  }
  if (rc != 0 || py.empty() || ours.empty()) {
    vxbench::emit(error_row(group, figure, "pyserial exit " + std::to_string(rc)));
    return;
  }
  const Stats sp = stats_of(py);
  const Stats so = stats_of(ours);
  Row r;
  r.group = group;
  r.figure = figure;
  r.measured = fmt("%.1f ms median", sp.median) + " (n=" + std::to_string(sp.n) + ")";
  r.reference = fmt("%.1f ms median, our rfc2217:// on the same accepter", so.median) +
                " (n=" + std::to_string(so.n) + ")";
  r.compare = fmt("x %.1f", sp.median / so.median);
  r.target = "show the ratio";
  r.value("pyserial_median_ms", sp.median).value("ours_median_ms", so.median);
  vxbench::emit(r);
}

// Indicators each behind its own ser2net port, each polled on its own thread: either one
// ser2net process for each, as each would have its own device server, or one for all.
void bench_parallel() {
  const std::string group =
      "Indicators behind ser2net (rfc2217://, chardelay: false), polled in parallel";
  double alone = 0;
  for (const int count : {1, 16, 64}) {
    for (const bool shared : {false, true}) {
      if (count == 1 && shared) continue;
      std::vector<std::unique_ptr<vxsim::IndicatorSim>> sims;
      std::vector<std::unique_ptr<Ser2net>> servers;
      std::vector<std::string> urls;
      std::vector<std::string> ptys;
      for (int i = 0; i < count; ++i) {
        sims.push_back(std::make_unique<vxsim::IndicatorSim>());
        ptys.push_back(sims.back()->slave_path());
        if (!shared) servers.push_back(std::make_unique<Ser2net>(ptys, false));
        if (!shared) ptys.clear();
      }
      if (shared) servers.push_back(std::make_unique<Ser2net>(ptys, false));
      for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        urls.push_back(shared ? servers[0]->url(true, i) : servers[i]->url(true, 0));
      }
      const std::string figure = std::to_string(count) +
                                 (count == 1 ? " indicator" : " indicators") +
                                 (count == 1 ? ""
                                  : shared   ? ", one ser2net process for all"
                                             : ", a ser2net process each");
      bool up = true;
      for (const auto& s : servers) up = up && s->ok();
      if (!up) {
        vxbench::emit(error_row(group, figure, "ser2net did not start or listen"));
        return;
      }
      const int n = g_opt.quick ? 3 : 100;
      std::vector<std::vector<double>> samples(static_cast<std::size_t>(count));
      std::atomic<int> failures{0};
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
          Line line;
          CVX& cvx = line.cvx;
          const bool opened = open_retrying(line, urls[static_cast<std::size_t>(i)]);
          if (!opened) ++failures;
          ++ready;
          while (!go.load()) std::this_thread::yield();
          if (!opened) return;
          auto& mine = samples[static_cast<std::size_t>(i)];
          for (int k = 0; k < n; ++k) {
            const auto t0 = Clock::now();
            if (cvx.UpdateWeightStr() != vx::kOk) ++failures;
            mine.push_back(ms_between(t0, Clock::now()));
          }
          cvx.Close();
        });
      }
      while (ready.load() < count) std::this_thread::yield();
      go = true;
      for (auto& t : threads) t.join();
      std::vector<double> all;
      double worst = 0;
      for (const auto& s : samples) {
        all.insert(all.end(), s.begin(), s.end());
        if (!s.empty()) worst = std::max(worst, stats_of(s).median);
      }
      const Stats s = stats_of(all);
      if (count == 1) alone = s.median;
      const double rel = (worst - alone) / alone * 100.0;
      Row r;
      r.group = group;
      r.figure = figure;
      r.measured = stats_text(s) + fmt("; slowest indicator's median %.3f", worst);
      r.reference = fmt("%.3f ms median, one indicator alone", alone);
      r.compare = fmt("%+.2f %% (slowest)", rel);
      if (shared) {
        r.target = "shown: one process serves every connection";
      } else {
        r.target = "each within 5 %";
        r.meets(rel <= 5.0 && failures.load() == 0);
      }
      if (failures.load() != 0) r.note = std::to_string(failures.load()) + " failures";
      r.value("median_ms", s.median).value("slowest_median_ms", worst).value("alone_ms", alone);
      r.value("percent", rel);
      vxbench::emit(r);
    }
  }
}

// The time a lost line takes to come back once the device server is there again: ser2net
// stopped under a poller with recovery on, started again on the same ports after a while,
// from the moment it listens (its accept is ready) to the first good reading. The bound is the
// backoff's step in effect when it came back: the attempt after it is due at most that late.
void bench_recovery() {
  const std::string group =
      "Recovery after a device server restarts (rfc2217://, ser2net 4.3), backoff 0.1 s doubling "
      "to 5 s";
  vxsim::IndicatorSim sim;
  Ser2net server({sim.slave_path()}, false);
  if (!server.ok()) {
    vxbench::emit(error_row(group, "ser2net", "ser2net did not start or listen"));
    return;
  }
  std::vector<int> downs = {500, 2000, 7000};
  if (g_opt.quick) downs = {500};
  for (const int down_ms : downs) {
    const std::string figure = "from listening again to the first good reading, ser2net away " +
                               fmt("%.1f s", down_ms / 1000.0);
    usleep(300000);  // ser2net frees the pty after the last client
    vx::indicator::Indicator ind;
    bool opened = false;
    for (int i = 0; i < 40 && !opened; ++i) {
      opened = ind.open(vx::serial::resolve_name(server.url(true, 0)), kRate, 1) == vx::kOk &&
               ind.read_weight(nullptr) == vx::kOk;
      if (!opened) usleep(50000);
    }
    if (!opened) {
      vxbench::emit(error_row(group, figure, "no first reading: " + ind.describe()));
      continue;
    }
    ind.set_recovery({true, 100, 5000});
    std::atomic<bool> stop{false};
    std::atomic<bool> lost{false};
    Clock::time_point lost_at{};
    Clock::time_point good_after_loss{};
    std::atomic<bool> good{false};
    // Polls as a watch at 50 ms does: after a failure, until the next attempt is due.
    std::thread poller([&] {
      while (!stop.load() && !good.load()) {
        const vx::Result r = ind.read_weight(nullptr);
        const Clock::time_point now = Clock::now();
        if (r != vx::kOk && !lost.load()) {
          lost_at = now;
          lost = true;
        } else if (r == vx::kOk && lost.load()) {
          good_after_loss = now;
          good = true;
        }
        const long wait = r == vx::kOk ? 50 : std::max(50L, ind.retry_in_ms());
        usleep(static_cast<useconds_t>(wait) * 1000);
      }
    });
    server.stop();
    usleep(static_cast<useconds_t>(down_ms) * 1000);
    const bool back = server.start();
    const Clock::time_point listening_at = Clock::now();
    for (int i = 0; i < 200 && !good.load(); ++i) usleep(50000);
    stop = true;
    poller.join();
    if (!back || !good.load() || !lost.load()) {
      vxbench::emit(error_row(group, figure,
                              !back ? "ser2net did not listen again" : "no reading within 10 s"));
      continue;
    }
    // Attempts come 0.1 s after the loss, then after waits of 0.2, 0.4 ... 5 s: the step in
    // effect is the wait that ends at the first attempt after the server listens again.
    const double away_s = ms_between(lost_at, listening_at) / 1000.0;
    double step = 0.1;
    for (double at = 0.1; at < away_s;) {
      step = std::min(step * 2, 5.0);
      at += step;
    }
    const double took = ms_between(listening_at, good_after_loss) / 1000.0;
    Row r;
    r.group = group;
    r.figure = figure;
    r.measured = fmt("%.3f s", took);
    r.reference = fmt("%.1f s, the backoff's step then (bound 5 s)", step);
    r.compare = fmt("%.0f %% of the step", took / step * 100.0);
    r.target = "within the step, with 0.3 s for the connection and negotiation";
    r.meets(took <= step + 0.3);
    r.value("seconds", took).value("step_s", step).value("away_s", away_s);
    vxbench::emit(r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::parse_options(argc, argv,
                              {{"--quick", &g_opt.quick},
                               {"--ser2net", &g_opt.ser2net},
                               {"--python", &g_opt.python},
                               {"--pyserial-script", &g_opt.pyscript}},
                              "vxbench_net [--quick] [--ser2net PATH] [--python PATH] "
                              "[--pyserial-script PATH]")) {
    return 2;
  }
  if (access(g_opt.ser2net.c_str(), X_OK) != 0) {
    vxbench::emit(error_row("Network", "ser2net", g_opt.ser2net + " not found"));
    return 1;
  }
  bench_paths();
  if (!g_opt.pyscript.empty()) bench_pyserial();
  bench_parallel();
  bench_recovery();
  return 0;
}
