// Native benchmarks: CVX on the POSIX backend against the simulator on a pty. Every figure is
// printed beside a reference measured or derived in the same run (report.h); nothing here
// judges speed by its exit code.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "connection/cvx.h"
#include "indicator_sim.h"
#include "report.h"
#include "run_program.h"

namespace {

using vx::protocol::Cmd;
using vxbench::Clock;
using vxbench::fmt;
using vxbench::ms_between;
using vxbench::Row;
using vxbench::run_program;
using vxbench::Stats;
using vxbench::stats_of;

// Filled by parse_options in main before a section runs, then only read. An empty only runs every
// section, an empty pyscript skips the pyserial one, and an empty vxctl turns the watch section
// into an error row.
struct Options {
  bool quick = false;
  std::string only;  // one section, for development
  std::string vxctl;
  std::string python = "/usr/bin/python3";
  std::string pyscript;
};

Options g_opt;

// Caps a count at 3 under --quick and never raises it: iters(400) gives 3, while a full count of 2
// would stay 2.
int iters(int full) {
  return g_opt.quick ? (full < 3 ? full : 3) : full;
}

// The match is exact, so a name no section has runs nothing and main still returns 0.
bool wanted(const char* section) {
  return g_opt.only.empty() || g_opt.only == section;
}

// One command family: how CVX runs it and how long the simulator's reply is.
struct Family {
  const char* label;
  Cmd cmd;
  // In bytes. floor_ms needs it twice: for the time on the wire, and to tell whether the read ends
  // by the gap or by being full.
  int reply_len;
  int full_iters;
  // A plain function pointer is enough because the table's lambdas capture nothing, and calling
  // through it adds no allocation to the counted exchanges.
  CVX::Result (*run)(CVX&);
};

const Family kFamilies[] = {
    {"KW weight", Cmd::KW, 22, 400, [](CVX& c) { return c.UpdateWeightStr(); }},
    {"KZ key (null)", Cmd::KZ, 7, 100, [](CVX& c) { return c.KeyNull(); }},
    {"HE select code", Cmd::HE, 12, 400, [](CVX& c) { return c.BatchingSetCurrent(7); }},
    {"HA batching download", Cmd::HA, 54, 100, [](CVX& c) { return c.DownloadBatchingSettings(); }},
    {"HT batching upload", Cmd::HT, 54, 100, [](CVX& c) { return c.UploadBatchingSettings(); }},
    {"SF settings download", Cmd::SF, 37, 100, [](CVX& c) { return c.DownloadSystemSettings(); }},
    {"ST settings upload", Cmd::ST, 37, 100, [](CVX& c) { return c.UploadSystemSettings(); }},
};

// The reference points into the static table, so callers may keep it. A command without an entry
// is a mistake in the bench itself and aborts.
const Family& family(Cmd c) {
  for (const auto& f : kFamilies) {
    if (f.cmd == c) return f;
  }
  std::abort();
}

// The least the line allows: the wait, or the reply's time on the wire if longer, then the
// gap that ends a read shorter than its read size.
double floor_ms(Cmd c, int reply_len, int baud) {
  const auto& cmd = vx::protocol::command(c);
  // Ten bits a byte: start, eight data, stop. The 22 bytes of KW take 22 x 10 x 1000 / 9600 =
  // 22.917 ms. A baud of 0 stands for a simulator that replies at once and gives no wire time.
  const double wire = baud > 0 ? reply_len * 10.0 * 1000.0 / baud : 0.0;
  const double wait = cmd.wait_ms > 0 ? cmd.wait_ms : 0.0;
  // A reply that fills the read size ends the read by itself. A shorter one, such as KW's 22 bytes
  // of 30, is known to be complete only once the line has been silent for the interval.
  const double gap = reply_len < cmd.read_size ? vx::serial::kIntervalMs : 0.0;
  // The reply can arrive while the wait runs, so the two overlap and the longer one counts, not
  // their sum. The gap starts after the last byte and is added in full.
  return (wire > wait ? wire : wait) + gap;
}

// A simulator reachable as COM<n> through the POSIX backend's VX_COM<n> mapping.
struct Line {
  vxsim::IndicatorSim sim;
  int com;
  explicit Line(int n) : com(n) {
    const std::string var = "VX_COM" + std::to_string(n);
    // The last argument overwrites, so a section that builds a new Line with the same number
    // points the name at the new pty. The Line must exist before CVX opens its number.
    setenv(var.c_str(), sim.slave_path().c_str(), 1);
  }
};

// ms holds a sample for failed exchanges too, so its size is the number of exchanges tried, not of
// those that succeeded.
struct Timed {
  std::vector<double> ms;
  int failures = 0;
};

// One exchange runs first, untimed and with its result ignored, so that first-use costs stay out
// of the samples. expect is the result that counts as success; anything else raises failures but
// is still timed.
Timed time_family(CVX& cvx, const Family& f, int n, CVX::Result expect = 0) {
  Timed t;
  (void)f.run(cvx);  // warm-up
  for (int i = 0; i < n; ++i) {
    const auto t0 = Clock::now();
    const CVX::Result r = f.run(cvx);
    t.ms.push_back(ms_between(t0, Clock::now()));
    if (r != expect) ++t.failures;
  }
  return t;
}

std::string failures_note(const Timed& t) {
  return t.failures == 0 ? "" : std::to_string(t.failures) + " exchanges failed";
}

// The same exchange on the raw descriptor, with nothing of ours in the way: write the frame,
// sleep the wait, read R bytes with the 20 ms gap timed on a nanosecond clock. What it costs
// over the floor is the platform's (timer wake-up, pty and simulator turn-around).
class RawLine {
 public:
  // O_NOCTTY keeps the pty from becoming the process's controlling terminal. O_NONBLOCK means that
  // only ppoll waits, so a read can't outlast the deadline kept in exchange.
  explicit RawLine(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode is needed for binary framing: otherwise the line discipline may hold input until a
    // newline, echo it, or translate CR and LF, and the byte counts would be wrong.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~RawLine() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  // The count received, or -1 when the frame did not go out.
  int exchange(Cmd c) {
    const auto& cmd = vx::protocol::command(c);
    char frame[64];
    // The '0' filler covers the places between the two code characters and the CR LF that ends the
    // frame. With a frame_len of 9, bytes 5 and 6 stay '0' and CR LF land in bytes 7 and 8.
    // frame_len must not exceed this buffer.
    std::memset(frame, '0', sizeof frame);
    std::memcpy(frame, "D01", 3);
    frame[3] = cmd.code[0];
    frame[4] = cmd.code[1];
    frame[cmd.frame_len - 2] = '\r';
    frame[cmd.frame_len - 1] = '\n';
    if (write(fd_, frame, static_cast<std::size_t>(cmd.frame_len)) != cmd.frame_len) return -1;
    if (cmd.wait_ms > 0) {
      // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
      timespec ts{cmd.wait_ms / 1000, (cmd.wait_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    char buf[128];
    const int want = cmd.read_size;
    int got = 0;
    Clock::time_point last{};
    const auto start = Clock::now();
    while (got < want) {
      const auto now = Clock::now();
      // Two deadlines. Before the first byte the whole read has 20 ms a byte plus 20, so 620 ms
      // for a read size of 30, counted from start. After it, the deadline is one interval past the
      // latest chunk and moves with each chunk.
      const auto until = got > 0 ? last + std::chrono::milliseconds(vx::serial::kIntervalMs)
                                 : start + std::chrono::milliseconds(20 * want + 20);
      if (now >= until) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
      pollfd p{fd_, POLLIN, 0};
      // ppoll takes the remaining time in nanoseconds. The whole milliseconds of poll would round
      // the gap and put an error into the reference itself.
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      // A timeout and an interrupted call both go back to the top, where the clock decides whether
      // the deadline has passed. An early return therefore never cuts the gap short.
      if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
      const ssize_t r = read(fd_, buf + got, static_cast<std::size_t>(want - got));
      if (r > 0) {
        got += static_cast<int>(r);
        // Taken after the read, so the next gap is measured from when these bytes were in hand.
        last = Clock::now();
      }
    }
    return got;
  }

 private:
  int fd_;
};

// Stays 0 until bench_families has run KW. bench_watch takes 0 as not yet measured and measures it
// for itself.
double g_kw_median_ms = 0;  // our weight exchange, for the rows that compare against it

// CVX and the raw exchange take turns, so that both see the same machine.
void bench_families() {
  // Two simulators on two ptys: with a shared one, CVX and the raw reader could take each other's
  // reply bytes.
  Line line(90);
  Line raw_line(91);
  RawLine raw(raw_line.sim.slave_path());
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) {
    std::fprintf(stderr, "bench: cannot open %s\n", line.sim.slave_path().c_str());
    std::exit(1);
  }
  const std::string group = "CVX, POSIX backend, simulator on a pty, replies at once";
  // Measures one family and emits its row. Both sides get one untimed exchange, then alternate for
  // n rounds. The median of the CVX series is returned so that the caller can keep it.
  const auto run = [&](const Family& f, const std::string& label, int n, CVX::Result expect,
                       const std::string& how) {
    (void)f.run(cvx);
    (void)raw.exchange(f.cmd);
    Timed ours;
    Timed theirs;
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      if (f.run(cvx) != expect) ++ours.failures;
      ours.ms.push_back(ms_between(t0, Clock::now()));
      t0 = Clock::now();
      (void)raw.exchange(f.cmd);
      theirs.ms.push_back(ms_between(t0, Clock::now()));
    }
    // A refused exchange is expected only for the reply that fills the read size, which pays
    // neither wait nor gap, so its floor is 0. The others pass baud 0, as the replies come at
    // once.
    const double ref = expect == 0 ? floor_ms(f.cmd, f.reply_len, 0) : 0.0;
    const Stats s = stats_of(ours.ms);
    const Stats w = stats_of(theirs.ms);
    Row r;
    r.group = group;
    r.figure = label;
    r.measured = fmt("%.3f", s.median) + " ms median, " + fmt("%.3f", s.p99) +
                 " p99 (n=" + std::to_string(s.n) + ")";
    r.reference = fmt("floor %.3f ms", ref) + " " + how + "; raw exchange " +
                  fmt("%.3f", w.median) + " median, " + fmt("%.3f", w.p99) + " p99";
    r.compare = "floor " + fmt("%+.3f", s.median - ref) + " / " + fmt("%+.3f", s.p99 - ref) +
                "; raw " + fmt("%+.3f", s.median - w.median) + " / " + fmt("%+.3f", s.p99 - w.p99);
    r.target = "<= 0.3 ms median, <= 1 ms p99 over the floor";
    // Each half of the target is met, or it is missed while ours stays within a third of its
    // margin of the raw exchange: then the raw exchange, the platform alone, took the rest.
    // A p99 is set by rare wake-ups late by milliseconds that hit both series at random; when
    // the raw exchange misses the p99 margin itself, the run cannot judge ours against it.
    const auto half = [](double ours_over, double raw_over, double margin, bool raw_miss_counts) {
      // 0 is met, 1 is missed because of the platform, 2 is missed by our own cost.
      if (ours_over <= margin) return 0;
      // With the median's margin of 0.3, ours at 0.50 over the floor and raw at 0.42 differ by
      // 0.08, within 0.1, and give 1. With raw at 0.30 the difference is 0.20 and the result is 2.
      if (ours_over - raw_over <= margin / 3) return 1;
      // Reached only when ours is well above raw. For the p99, ours at 3.0 and raw at 1.5 over a
      // margin of 1.0 give 1, since raw missed too. The median passes false and gets 2.
      return raw_miss_counts && raw_over > margin ? 1 : 2;
    };
    const int med = half(s.median - ref, w.median - ref, 0.3, false);
    const int p99 = half(s.p99 - ref, w.p99 - ref, 1.0, true);
    // The higher code is the worse verdict, so a row is met only if both halves are.
    const int worst = med > p99 ? med : p99;
    // A failed exchange outranks the timing: its samples don't measure a complete exchange, so the
    // row is missed however fast it was.
    r.status = ours.failures != 0 ? "missed" : worst == 0 ? "met" : worst == 1 ? "floor" : "missed";
    if (worst == 1) {
      r.note = "the raw exchange alone is " + fmt("%+.3f", w.median - ref) + " / " +
               fmt("%+.3f", w.p99 - ref) +
               " ms over the floor: the platform's (timer wake-up, pty, simulator)";
    }
    // Comes after the platform note on purpose, replacing it when exchanges failed.
    if (ours.failures != 0) r.note = failures_note(ours);
    r.value("median_ms", s.median).value("p99_ms", s.p99).value("floor_ms", ref);
    r.value("raw_median_ms", w.median).value("raw_p99_ms", w.p99);
    r.value("overhead_median_ms", s.median - ref).value("overhead_p99_ms", s.p99 - ref);
    emit(r);
    return s.median;
  };
  for (const auto& f : kFamilies) {
    const auto& cmd = vx::protocol::command(f.cmd);
    const std::string how =
        cmd.wait_ms > 0 ? "(wait " + std::to_string(cmd.wait_ms) + " + 20 gap)" : "(20 gap)";
    const double median = run(f, f.label, iters(f.full_iters), 0, how);
    // Only the normal KW run is kept. The exact-length run below has no gap, and its median would
    // be no reference for polling.
    if (f.cmd == Cmd::KW) g_kw_median_ms = median;
  }
  // A reply of exactly the read size ends the read at once: the floor is zero, so this is
  // the exchange's own cost plus the pty's turn-around.
  for (auto* l : {&line, &raw_line})
    l->sim.set_fault("KW", vxsim::Fault::exact_length(30).always());
  // -4 is passed as the expected result, so the refusal counts as success here and any other
  // result as a failure.
  run(family(Cmd::KW), "KW, reply of exactly R = 30 (refused, -4)", iters(200), -4, "(no gap)");
  // The fault was set to apply always, so it has to be removed explicitly.
  for (auto* l : {&line, &raw_line}) l->sim.clear_faults();
  cvx.Close();

  // What the timer alone adds: a 20 ms ppoll on no descriptor, the gap's own wake-up.
  Timed timer;
  for (int i = 0; i < iters(200); ++i) {
    const auto t0 = Clock::now();
    timespec ts{0, vx::serial::kIntervalMs * 1000000L};
    // With no descriptors ppoll is a pure sleep, so everything past 20 ms is the lateness of the
    // wake-up.
    ppoll(nullptr, 0, &ts, nullptr);
    timer.ms.push_back(ms_between(t0, Clock::now()));
  }
  const Stats s = stats_of(timer.ms);
  Row r;
  r.group = group;
  r.figure = "the platform's timer alone: ppoll of 20 ms, no descriptor";
  r.measured = fmt("%.3f", s.median) + " ms median, " + fmt("%.3f", s.p99) +
               " p99 (n=" + std::to_string(s.n) + ")";
  r.reference = "20.000 ms";
  r.compare = fmt("%+.3f", s.median - 20.0) + " / " + fmt("%+.3f", s.p99 - 20.0);
  r.target = "reference: the wake-up every gap pays";
  r.value("median_ms", s.median).value("p99_ms", s.p99);
  emit(r);
}

// Same exchanges as bench_families, but with wire time in play. Each rate gets a fresh simulator
// and CVX; both use number 92, whose mapping the second Line overwrites.
void bench_paced() {
  for (int baud : {9600, 115200}) {
    Line line(92);
    // A pty passes bytes on without regard to the baud rate set on it, so the simulator has to do
    // the pacing.
    line.sim.set_pace_baud(baud);
    CVX cvx;
    if (cvx.Open(line.com, baud) != 0) std::exit(1);
    const std::string group = "CVX, simulator sending at " + std::to_string(baud) + " baud";
    for (const Family& f : kFamilies) {
      const Cmd c = f.cmd;
      const Timed t = time_family(cvx, f, iters(c == Cmd::KW || c == Cmd::HE ? 60 : 20));
      // For KW this is 22.917 + 20 = 42.917 ms at 9600 baud and 1.910 + 20 = 21.910 ms at 115200.
      const double ref = floor_ms(c, f.reply_len, baud);
      const Stats s = stats_of(t.ms);
      const auto& cmd = vx::protocol::command(c);
      Row r;
      r.group = group;
      r.figure = f.label;
      r.measured = fmt("%.3f ms median", s.median) + " (n=" + std::to_string(s.n) + ")";
      r.reference = fmt("%.3f ms", ref) + (cmd.wait_ms > 0 ? " (max(wait, " : " (") +
                    std::to_string(f.reply_len) + " x 10 / " + std::to_string(baud) +
                    (cmd.wait_ms > 0 ? ") + gap)" : " + gap)");
      const double rel = (s.median - ref) / ref * 100.0;
      r.compare = fmt("%+.2f %%", rel);
      r.target = "within 2 %";
      // Bounded on both sides: a median more than 2 % below the reference can't be a gain, it
      // means that the pacing or the reference doesn't hold. For KW at 9600 baud the band is about
      // 0.86 ms either way.
      r.meets(rel <= 2.0 && rel >= -2.0 && t.failures == 0);
      if (t.failures != 0) r.note = failures_note(t);
      r.value("median_ms", s.median).value("reference_ms", ref).value("percent", rel);
      emit(r);
    }
    cvx.Close();
  }
}

// The script runs to its end before CVX opens the same pty, so the two clients never compete for
// replies. Its output is read as a list of times in milliseconds.
void bench_pyserial() {
  Line line(93);
  const int n = g_opt.quick ? 2 : 10;
  std::string out;
  const int rc =
      run_program({g_opt.python, g_opt.pyscript, line.sim.slave_path(), std::to_string(n)}, &out);
  std::vector<double> py;
  for (const char* p = out.c_str(); *p != '\0';) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // strtod leaves end at p when it finds no number, which stops the loop at trailing white space
    // or at text. Numbers read before that are kept.
    if (end == p) break;
    py.push_back(v);
    p = end;
  }
  CVX cvx;
  if (cvx.Open(line.com, 9600) != 0) std::exit(1);
  const Timed ours = time_family(cvx, family(Cmd::KW), iters(50));
  cvx.Close();
  Row r;
  r.group = "Python peer on the same simulator, replies at once";
  r.figure = "pyserial weight exchange, read(30), timeout 0.62, inter_byte_timeout 0.02";
  // Without an exit code of 0 and at least one sample there is no ratio to form, so an error row
  // takes the place of the figures.
  if (rc != 0 || py.empty()) {
    emit(vxbench::error_row(r.group, r.figure, "pyserial exit " + std::to_string(rc)));
    return;
  }
  const Stats sp = stats_of(py);
  const Stats so = stats_of(ours.ms);
  r.measured = fmt("%.1f ms median", sp.median) + " (n=" + std::to_string(sp.n) + ")";
  r.reference =
      fmt("%.1f ms median", so.median) + " our weight exchange (n=" + std::to_string(so.n) + ")";
  r.compare = fmt("x %.1f", sp.median / so.median);
  r.target = "show the ratio";
  r.value("pyserial_median_ms", sp.median).value("ours_median_ms", so.median);
  r.value("ratio", sp.median / so.median);
  emit(r);
}

// Counting is per thread, so only what CVX allocates on this thread is seen. The exchange before
// alloc_count_begin keeps one-time allocations out of the count.
void bench_allocations() {
  Line line(94);
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  for (const auto& f : kFamilies) {
    const int n = iters(f.cmd == Cmd::KW || f.cmd == Cmd::HE ? 50 : 5);
    (void)f.run(cvx);
    vxbench::alloc_count_begin();
    int failures = 0;
    for (int i = 0; i < n; ++i) {
      if (f.run(cvx) != 0) ++failures;
    }
    // Counting has to stop before the row is built, as its strings allocate on this same thread.
    const auto count = vxbench::alloc_count_end();
    const double per = static_cast<double>(count) / n;
    Row r;
    r.group = "Heap allocations per exchange, natively (malloc and operator new counted)";
    r.figure = f.label;
    r.measured = fmt("%.2f per exchange", per) + " (" + std::to_string(count) + " in " +
                 std::to_string(n) + ")";
    r.reference = "none";
    r.compare = fmt("%+.2f", per);
    r.target = "0";
    // Tests the raw count rather than the rounded figure, so a single allocation in 50 exchanges
    // misses. A failed exchange misses too, since it may have skipped the code that allocates.
    r.meets(count == 0 && failures == 0);
    if (f.cmd == Cmd::KW && count > 0) {
      r.note = "the weight string, a new automation string per accepted reply";
    }
    // Without the hook the count is 0 whatever happened, so this note replaces any other and tells
    // the reader that the figure means nothing.
    if (!vxbench::alloc_hook_active()) r.note = "allocation hook inactive";
    r.value("allocations_per_exchange", per);
    emit(r);
  }
  cvx.Close();
}

// User plus system time of the calling thread alone, so simulator work done on other threads is
// left out. 1 s and 250000 us give 1250 ms.
double thread_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

void bench_cpu() {
  Line line(95);
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  for (Cmd c : {Cmd::KW, Cmd::KZ}) {
    const Family& f = family(c);
    const int n = iters(c == Cmd::KW ? 100 : 20);
    (void)f.run(cvx);
    // Read before the wall clock starts and again after it stops, so the CPU interval encloses the
    // wall interval and the share is, if anything, slightly overstated.
    const double cpu0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) (void)f.run(cvx);
    const double wall = ms_between(t0, Clock::now());
    const double cpu = thread_cpu_ms() - cpu0;
    // A blocked thread uses almost none of its wall time: 0.1 ms of CPU in a 20 ms exchange is 0.5
    // %. A busy wait would come near 100 %.
    const double pct = cpu / wall * 100.0;
    Row r;
    r.group = "CPU time of the calling thread while blocked (getrusage)";
    r.figure = f.label;
    r.measured = fmt("%.4f ms CPU per exchange", cpu / n);
    r.reference = fmt("%.3f ms wall per exchange", wall / n);
    r.compare = fmt("%.3f %%", pct);
    r.target = "under 1 %";
    r.meets(pct < 1.0);
    r.value("cpu_ms", cpu / n).value("wall_ms", wall / n).value("percent", pct);
    emit(r);
  }
  cvx.Close();
}

void bench_scaling() {
  double alone = 0;
  // 1 has to come first: its median becomes alone, the divisor for the larger counts.
  for (int objects : {1, 8, 32, 64}) {
    std::vector<std::unique_ptr<Line>> lines;
    // All the lines are built before the polling threads start, because the constructor changes
    // the environment and that must not race with a lookup in another thread.
    for (int i = 0; i < objects; ++i) lines.push_back(std::make_unique<Line>(100 + i));
    const int n = iters(100);
    // Sized up front, with one vector for each thread. The outer vector never grows while threads
    // run, so they need no lock, and it is read only after the joins.
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(objects));
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < objects; ++i) {
      // i is captured by value: the loop changes it while earlier threads are still starting.
      threads.emplace_back([&, i]() {
        CVX cvx;
        if (cvx.Open(100 + i, 115200) != 0) {
          ++failures;
          // A thread that could not open still reports ready, or the main thread would wait for
          // the full number forever.
          ++ready;
          return;
        }
        (void)cvx.UpdateWeightStr();
        ++ready;
        while (!go.load()) std::this_thread::yield();
        auto& mine = samples[static_cast<std::size_t>(i)];
        for (int k = 0; k < n; ++k) {
          const auto t0 = Clock::now();
          if (cvx.UpdateWeightStr() != 0) ++failures;
          mine.push_back(ms_between(t0, Clock::now()));
        }
        cvx.Close();
      });
    }
    while (ready.load() < objects) std::this_thread::yield();
    // Releases all threads together, after their opens and warm-ups, so the timed exchanges
    // overlap.
    go = true;
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (const auto& s : samples) all.insert(all.end(), s.begin(), s.end());
    const Stats s = stats_of(all);
    if (objects == 1) alone = s.median;
    Row r;
    r.group = "Objects polling the weight, each on its own pty and thread";
    r.figure = std::to_string(objects) + (objects == 1 ? " object" : " objects");
    r.measured = fmt("%.3f ms median", s.median) + ", " + fmt("%.3f p99", s.p99) +
                 " (n=" + std::to_string(s.n) + ")";
    r.reference = fmt("%.3f ms median, one object alone", alone);
    const double rel = (s.median - alone) / alone * 100.0;
    r.compare = fmt("%+.2f %%", rel);
    r.target = "within 5 %";
    // Only slower counts against the target. Failures are summed over all threads, and one is
    // enough to miss.
    r.meets(rel <= 5.0 && failures.load() == 0);
    if (failures.load() != 0) r.note = std::to_string(failures.load()) + " failures";
    r.value("median_ms", s.median).value("p99_ms", s.p99).value("alone_ms", alone);
    r.value("percent", rel);
    emit(r);
  }
}

// A plain call: the same work as a flag property, through an out-parameter, not inlined.
__attribute__((noinline)) std::int32_t plain_flag(const unsigned char* log, std::int32_t* out) {
  *out = (log[7] & 0x40) == 0 ? 1 : 0;
  return 0;
}

void bench_property() {
  Line line(96);
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  (void)cvx.UpdateWeightStr();
  // A read takes nanoseconds, so many are timed as one block and the two clock reads vanish in the
  // mean.
  const long n = g_opt.quick ? 1000 : 20000000;
  unsigned char log[32] = {};
  std::int32_t v = 0;
  long sink = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    plain_flag(log, &v);
    sink += v;
    // Tells the compiler that memory may have changed, so it can't do the work once and reuse the
    // result for the other passes. Both loops carry it and so pay the same.
    asm volatile("" ::: "memory");
  }
  // Milliseconds to nanoseconds, then per call: 40 ms for 20000000 calls is 2 ns.
  const double plain_ns = ms_between(t0, Clock::now()) * 1e6 / n;
  t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    cvx.get_IsStable(&v);
    sink += v;
    asm volatile("" ::: "memory");
  }
  const double member_ns = ms_between(t0, Clock::now()) * 1e6 / n;
  cvx.Close();
  Row r;
  r.group = "Property read (IsStable), natively";
  r.figure = "CVX::get_IsStable, a direct member call";
  r.measured = fmt("%.2f ns per read", member_ns);
  r.reference = fmt("%.2f ns per call, a plain function call", plain_ns);
  r.compare = fmt("x %.2f", member_ns / plain_ns);
  r.target = "show";
  // Using sink here keeps the sums, and the reads that feed them, from being dropped as unused.
  r.note = sink < 0 ? "?" : "";
  r.value("member_ns", member_ns).value("plain_ns", plain_ns);
  emit(r);
}

void bench_watch() {
  Row r;
  r.group = "vxctl watch against the simulator";
  r.figure = "vxctl watch --count N, polls per second";
  r.target = ">= 45 per second";
  // Tested before the simulator is created; a missing or non-executable vxctl gives an error row
  // and the run goes on.
  if (g_opt.vxctl.empty() || access(g_opt.vxctl.c_str(), X_OK) != 0) {
    emit(vxbench::error_row(r.group, r.figure, "vxctl not built"));
    return;
  }
  Line line(97);
  const long n = g_opt.quick ? 3 : 150;
  const auto t0 = Clock::now();
  const int rc = run_program({g_opt.vxctl, "--device", line.sim.slave_path(), "--rate", "115200",
                              "watch", "--count", std::to_string(n)},
                             nullptr);
  const double wall = ms_between(t0, Clock::now());
  // The wall time includes starting and ending the process, so 150 polls must finish within 3333
  // ms in all to reach 45 per second.
  const double polls = n * 1000.0 / wall;
  // Happens when the families section was not selected. vxctl has exited by now, so CVX can use
  // the same simulator.
  if (g_kw_median_ms <= 0) {
    CVX cvx;
    if (cvx.Open(line.com, 115200) == 0) {
      g_kw_median_ms = stats_of(time_family(cvx, family(Cmd::KW), iters(50)).ms).median;
      cvx.Close();
    }
  }
  // The gap alone, 20 ms, would allow 50 polls per second; a median of 20.3 ms allows 49.3.
  const double ref = 1000.0 / g_kw_median_ms;
  r.measured = fmt("%.1f polls/s", polls) + " (" + std::to_string(n) + " polls in " +
               fmt("%.0f ms", wall) + ", process start included)";
  r.reference = fmt("%.1f /s = 1 / (gap + overhead), from our weight exchange", ref);
  r.compare = fmt("%.1f %% of the reference", polls / ref * 100.0);
  r.meets(rc == 0 && polls >= 45.0);
  // Follows meets so that a failed vxctl shows as an error rather than as a missed target.
  if (rc != 0) {
    r.status = "error";
    r.note = "vxctl exited with " + std::to_string(rc);
  }
  r.value("polls_per_s", polls).value("reference_per_s", ref);
  emit(r);
}

}  // namespace

int main(int argc, char** argv) {
  if (!vxbench::parse_options(argc, argv,
                              {{"--quick", &g_opt.quick},
                               {"--only", &g_opt.only},
                               {"--vxctl", &g_opt.vxctl},
                               {"--python", &g_opt.python},
                               {"--pyserial-script", &g_opt.pyscript}},
                              "vxbench_native [--quick] [--only SECTION] [--vxctl PATH] "
                              "[--python PATH] [--pyserial-script PATH]")) {
    return 2;
  }
  // The order matters for the last section: families leaves the weight median that watch compares
  // against. Sections run one after another, so their loads don't disturb each other's timings.
  if (wanted("families")) bench_families();
  if (wanted("paced")) bench_paced();
  if (wanted("pyserial") && !g_opt.pyscript.empty()) bench_pyserial();
  if (wanted("alloc")) bench_allocations();
  if (wanted("cpu")) bench_cpu();
  if (wanted("scaling")) bench_scaling();
  if (wanted("property")) bench_property();
  if (wanted("watch")) bench_watch();
  // Reached even when rows missed their targets. Bad options return 2, and a section that can't
  // open its port exits with 1.
  return 0;
}
