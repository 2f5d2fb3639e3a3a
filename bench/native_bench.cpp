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
#include "indicator/indicator.h"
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

// Times exchanges made through CVX and sets them against a computed floor, a raw exchange on a
// second pty, or another program. main fills g_opt and then runs the wanted sections in a fixed
// order; a section sets up its own line or port, collects samples and emits a Row per figure. Line
// publishes its simulator's path in the environment, so it has to exist before a CVX opens that
// COM number. A missed target marks its row and leaves the exit code alone.
struct Options {
  bool quick = false;
  std::string only;  // one section, for development
  std::string vxctl;
  std::string python = "/usr/bin/python3";
  std::string pyscript;
};

// Filled by parse_options in main before the first section runs, and read without being changed
// after that.
Options g_opt;

// A quick run caps the count at 3 but does not raise a smaller one: 400 becomes 3, and 2 stays 2.
int iters(int full) {
  return g_opt.quick ? (full < 3 ? full : 3) : full;
}

// The name has to match exactly; with --only set to something else, the section is skipped without
// a message.
bool wanted(const char* section) {
  return g_opt.only.empty() || g_opt.only == section;
}

// One command family: how CVX runs it and how long the simulator's reply is.
struct Family {
  const char* label;
  Cmd cmd;
  // In bytes, with the closing CR LF. floor_ms uses it twice: for the time on the wire, and to
  // tell whether the read ends by the gap.
  int reply_len;
  // The count for bench_families in a full run; the other sections choose their own.
  int full_iters;
  // A plain function pointer, which the captureless lambdas of the table convert to. The call
  // through it is the same for the different commands, so one loop can time them.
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

// The reference points into the static table, so callers may keep it.
const Family& family(Cmd c) {
  for (const auto& f : kFamilies) {
    if (f.cmd == c) return f;
  }
  // A command without a table entry is a mistake in the calling section, not a result to report,
  // so the process stops here.
  std::abort();
}

// The least the line allows: the wait, or the reply's time on the wire if longer, then the
// gap that ends a read shorter than its read size.
double floor_ms(Cmd c, int reply_len, int baud) {
  const auto& cmd = vx::protocol::command(c);
  // Ten bit times per byte: 22 bytes at 9600 baud take 22 x 10 x 1000 / 9600 = 22.9 ms. A baud of
  // 0 stands for a simulator that replies at once, with no wire time.
  const double wire = baud > 0 ? reply_len * 10.0 * 1000.0 / baud : 0.0;
  const double wait = cmd.wait_ms > 0 ? cmd.wait_ms : 0.0;
  // A reply shorter than the read size leaves the reader waiting for more, until the gap has
  // passed. The 22 bytes of KW against a read size of 30 pay it; a reply of 30 would not.
  const double gap = reply_len < cmd.read_size ? vx::serial::kIntervalMs : 0.0;
  // The larger of the two is taken, not their sum, because the reply travels while the caller is
  // waiting.
  return (wire > wait ? wire : wait) + gap;
}

// A simulator reachable as COM<n> through the POSIX backend's VX_COM<n> mapping.
struct Line {
  vxsim::IndicatorSim sim;
  int com;
  // sim is a member and so is constructed before this body runs, which means its path exists when
  // the variable is set.
  explicit Line(int n) : com(n) {
    const std::string var = "VX_COM" + std::to_string(n);
    // The last argument overwrites an existing value. Sections that build a Line with the same
    // number again need that, or CVX would be sent to the pty of a simulator already gone.
    setenv(var.c_str(), sim.slave_path().c_str(), 1);
  }
};

struct Timed {
  // Holds the failed exchanges' times as well, so its size is the number of exchanges made.
  std::vector<double> ms;
  int failures = 0;
};

// expect is the result that counts as success; a different one adds to failures. One exchange is
// run first and not recorded.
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

// Empty when nothing failed, so that it can be assigned to a row's note directly.
std::string failures_note(const Timed& t) {
  return t.failures == 0 ? "" : std::to_string(t.failures) + " exchanges failed";
}

// The same exchange on the raw descriptor, with nothing of ours in the way: write the frame,
// sleep the wait, read R bytes with the 20 ms gap timed on a nanosecond clock. What it costs
// over the floor is the platform's (timer wake-up, pty and simulator turn-around).
class RawLine {
 public:
  // O_NONBLOCK keeps a read from hanging if ppoll woke for nothing, and O_NOCTTY keeps the pty
  // from becoming the process's controlling terminal.
  explicit RawLine(const std::string& path)
      : fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    termios tio{};
    tcgetattr(fd_, &tio);
    // Raw mode switches off echo, line buffering and the translation of CR and LF, which would
    // otherwise alter the frames or hold bytes back until a newline.
    cfmakeraw(&tio);
    tcsetattr(fd_, TCSANOW, &tio);
  }
  ~RawLine() { close(fd_); }
  // The destructor closes the descriptor, so a copy would close it a second time.
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  // The count received, or -1 when the frame did not go out. With stop_at the read ends as
  // soon as that many bytes are in, as a framed read of a reply of that length does.
  int exchange(Cmd c, int stop_at = 0) {
    const auto& cmd = vx::protocol::command(c);
    char frame[64];
    // The body of the frame is filled with the digit 0; the header, the command code and the line
    // end are then written over it. The buffer's 64 bytes have to cover the longest frame_len.
    std::memset(frame, '0', sizeof frame);
    std::memcpy(frame, "D01", 3);
    frame[3] = cmd.code[0];
    frame[4] = cmd.code[1];
    // frame_len counts the CR LF, so they take its last two places.
    frame[cmd.frame_len - 2] = '\r';
    frame[cmd.frame_len - 1] = '\n';
    if (write(fd_, frame, static_cast<std::size_t>(cmd.frame_len)) != cmd.frame_len) return -1;
    if (cmd.wait_ms > 0) {
      // tv_nsec has to stay below one second, hence the split: a wait of 1500 ms becomes 1 s and
      // 500000000 ns.
      timespec ts{cmd.wait_ms / 1000, (cmd.wait_ms % 1000) * 1000000L};
      nanosleep(&ts, nullptr);
    }
    char buf[128];
    // Has to fit the 128 bytes of buf. The reads below ask for want - got at most, so they cannot
    // run past it.
    const int want = cmd.read_size;
    int got = 0;
    Clock::time_point last{};
    const auto start = Clock::now();
    while (got < want && (stop_at == 0 || got < stop_at)) {
      const auto now = Clock::now();
      // Before the first byte the deadline is a total counted from the end of the wait: 20 x 30 +
      // 20 = 620 ms for a read of 30. Once bytes are in, it moves to one gap after the latest of
      // them.
      const auto until = got > 0 ? last + std::chrono::milliseconds(vx::serial::kIntervalMs)
                                 : start + std::chrono::milliseconds(20 * want + 20);
      if (now >= until) break;
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
      pollfd p{fd_, POLLIN, 0};
      timespec ts{static_cast<time_t>(left.count() / 1000000000),
                  static_cast<long>(left.count() % 1000000000)};
      // A timeout or an interrupting signal goes round the loop, where the deadline test decides.
      // Breaking out here would let a signal cut the read short.
      if (ppoll(&p, 1, &ts, nullptr) <= 0) continue;
      // Asks for the whole remainder even with stop_at set, so bytes that arrive together are
      // taken together and the count can pass stop_at.
      const ssize_t r = read(fd_, buf + got, static_cast<std::size_t>(want - got));
      // A read that brings nothing leaves last alone, so it does not extend the gap.
      if (r > 0) {
        got += static_cast<int>(r);
        last = Clock::now();
      }
    }
    return got;
  }

 private:
  int fd_;
};

// CVX and the raw exchange take turns, so that both see the same machine.
void bench_families() {
  // Two simulators, one for each side, so that neither can read bytes or leave state meant for the
  // other. The raw side opens its pty by path and does not need the COM mapping.
  Line line(90);
  Line raw_line(91);
  RawLine raw(raw_line.sim.slave_path());
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) {
    std::fprintf(stderr, "bench: cannot open %s\n", line.sim.slave_path().c_str());
    std::exit(1);
  }
  const std::string group = "CVX, POSIX backend, simulator on a pty, replies at once";
  // Measures one family and emits its row. expect is the result CVX should give: 0 for an accepted
  // reply, -4 for the refused one below. The untimed pair at the start keeps first-use costs out
  // of the samples.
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
    // The one case with a non-zero expect is a reply that fills the read size, which has no gap to
    // wait for, so its floor is taken as zero.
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
      // 0 is met, 1 is the platform's share, 2 is missed. With a margin of 0.3, ours 0.35 and raw
      // 0.27 over the floor differ by 0.08, within 0.1, and give 1; with raw at 0.20 the
      // difference is 0.15 and the answer 2.
      if (ours_over <= margin) return 0;
      if (ours_over - raw_over <= margin / 3) return 1;
      // Applies to the p99 half. With a margin of 1, ours at 2.0 and raw at 1.2 differ by too much
      // for the test above, yet raw is over the margin itself, so the answer is 1.
      return raw_miss_counts && raw_over > margin ? 1 : 2;
    };
    const int med = half(s.median - ref, w.median - ref, 0.3, false);
    const int p99 = half(s.p99 - ref, w.p99 - ref, 1.0, true);
    const int worst = med > p99 ? med : p99;
    // The worse half decides, but a failed exchange overrides both, as its time says nothing about
    // a good one.
    r.status = ours.failures != 0 ? "missed" : worst == 0 ? "met" : worst == 1 ? "floor" : "missed";
    if (worst == 1) {
      r.note = "the raw exchange alone is " + fmt("%+.3f", w.median - ref) + " / " +
               fmt("%+.3f", w.p99 - ref) +
               " ms over the floor: the platform's (timer wake-up, pty, simulator)";
    }
    // Comes after the platform's note so as to replace it: failures matter more to the reader.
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
    (void)run(f, f.label, iters(f.full_iters), 0, how);
  }
  // A reply of exactly the read size ends the read at once: the floor is zero, so this is
  // the exchange's own cost plus the pty's turn-around.
  for (auto* l : {&line, &raw_line})
    l->sim.set_fault("KW", vxsim::Fault::exact_length(30).always());
  // Both lines carry the fault, so the raw exchange also ends at its 30th byte and the two remain
  // comparable.
  run(family(Cmd::KW), "KW, reply of exactly R = 30 (refused, -4)", iters(200), -4, "(no gap)");
  for (auto* l : {&line, &raw_line}) l->sim.clear_faults();
  cvx.Close();

  // What the timer alone adds: a 20 ms ppoll on no descriptor, the gap's own wake-up.
  Timed timer;
  for (int i = 0; i < iters(200); ++i) {
    const auto t0 = Clock::now();
    timespec ts{0, vx::serial::kIntervalMs * 1000000L};
    // With no descriptors ppoll is a plain sleep, so the excess over 20 ms is the lateness of the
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

void bench_paced() {
  for (int baud : {9600, 115200}) {
    // Built anew for each speed: the constructor points VX_COM92 at the new pty before CVX opens
    // it.
    Line line(92);
    line.sim.set_pace_baud(baud);
    CVX cvx;
    if (cvx.Open(line.com, baud) != 0) std::exit(1);
    const std::string group = "CVX, simulator sending at " + std::to_string(baud) + " baud";
    for (const Family& f : kFamilies) {
      const Cmd c = f.cmd;
      // The two commands given more samples get 60 in a full run and the rest 20; a quick run
      // makes 3 of either.
      const Timed t = time_family(cvx, f, iters(c == Cmd::KW || c == Cmd::HE ? 60 : 20));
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
      // Signed and relative to the floor: a median of 50.5 ms over a floor of 50 ms is +1 %.
      const double rel = (s.median - ref) / ref * 100.0;
      r.compare = fmt("%+.2f %%", rel);
      r.target = "within 2 %";
      // The limit holds on both sides, since a median well under the floor would mean that the
      // pacing or the computed floor does not describe the line.
      r.meets(rel <= 2.0 && rel >= -2.0 && t.failures == 0);
      if (t.failures != 0) r.note = failures_note(t);
      r.value("median_ms", s.median).value("reference_ms", ref).value("percent", rel);
      emit(r);
    }
    cvx.Close();
  }
}

void bench_pyserial() {
  Line line(93);
  const int n = g_opt.quick ? 2 : 10;
  std::string out;
  // The script gets the pty's path and the number of exchanges, and its output lands in out. It
  // has finished before CVX opens the same line, so the two do not compete for replies.
  const int rc =
      run_program({g_opt.python, g_opt.pyscript, line.sim.slave_path(), std::to_string(n)}, &out);
  std::vector<double> py;
  for (const char* p = out.c_str(); *p != '\0';) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // strtod skips white space and leaves end at p when no number follows. That ends the loop at a
    // trailing newline or at text, keeping the values read so far.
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
  // Tested once group and figure are set, so the error row appears under the same heading as the
  // result would.
  if (rc != 0 || py.empty()) {
    emit(vxbench::error_row(r.group, r.figure, "pyserial exit " + std::to_string(rc)));
    return;
  }
  const Stats sp = stats_of(py);
  const Stats so = stats_of(ours.ms);
  r.measured = fmt("%.1f ms median", sp.median) + " (n=" + std::to_string(sp.n) + ")";
  r.reference =
      fmt("%.1f ms median", so.median) + " our weight exchange (n=" + std::to_string(so.n) + ")";
  // Above 1 means that pyserial took longer than CVX: 60 ms against 40 ms is x 1.5.
  r.compare = fmt("x %.1f", sp.median / so.median);
  r.target = "show the ratio";
  r.value("pyserial_median_ms", sp.median).value("ours_median_ms", so.median);
  r.value("ratio", sp.median / so.median);
  emit(r);
}

void bench_allocations() {
  Line line(94);
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  for (const auto& f : kFamilies) {
    const int n = iters(f.cmd == Cmd::KW || f.cmd == Cmd::HE ? 50 : 5);
    (void)f.run(cvx);
    // Starts after an untimed exchange, so that allocations made once on first use are left out.
    // The count belongs to this thread; the simulator's own threads do not add to it.
    vxbench::alloc_count_begin();
    int failures = 0;
    for (int i = 0; i < n; ++i) {
      if (f.run(cvx) != 0) ++failures;
    }
    // Has to come before the row is built, because the strings of the row allocate too.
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
    r.meets(count == 0 && failures == 0);
    if (f.cmd == Cmd::KW && count > 0) {
      r.note = "the weight string, a new automation string per accepted reply";
    }
    // Replaces an earlier note: without the hook a count of zero would prove nothing.
    if (!vxbench::alloc_hook_active()) r.note = "allocation hook inactive";
    r.value("allocations_per_exchange", per);
    emit(r);
  }
  cvx.Close();
}

double thread_cpu_ms() {
  rusage ru{};
  // RUSAGE_THREAD limits the figures to the thread that calls, so both readings have to come from
  // the thread doing the work. User and system time are added: 1 s and 250000 us give 1250 ms.
  getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

void bench_cpu() {
  Line line(95);
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  // With judged false the row is a reference for other figures, so its status is not set from the
  // percentage.
  const auto row = [&](const Family& f, const std::string& label, int n, bool judged) {
    (void)f.run(cvx);
    // The CPU readings enclose the wall-clock ones, so the small cost of reading the clock falls
    // on the CPU side and is not hidden.
    const double cpu0 = thread_cpu_ms();
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) (void)f.run(cvx);
    const double wall = ms_between(t0, Clock::now());
    const double cpu = thread_cpu_ms() - cpu0;
    // 0.02 ms of CPU in an exchange of 40 ms is 0.05 %.
    const double pct = cpu / wall * 100.0;
    Row r;
    r.group = "CPU time of the calling thread while blocked (getrusage)";
    r.figure = label;
    r.measured = fmt("%.4f ms CPU per exchange", cpu / n);
    r.reference = fmt("%.3f ms wall per exchange", wall / n);
    r.compare = fmt("%.3f %%", pct);
    r.target = judged ? "under 1 %" : "reference for vxd's CPU per poll";
    if (judged) r.meets(pct < 1.0);
    r.value("cpu_ms", cpu / n).value("wall_ms", wall / n).value("percent", pct);
    emit(r);
  };
  for (Cmd c : {Cmd::KW, Cmd::KZ}) {
    row(family(c), family(c).label, iters(c == Cmd::KW ? 100 : 20), true);
  }
  // As vxd's line worker polls: framed reads, the reply paced at 9600 baud (vxd's CPU per
  // poll is set against this row).
  cvx.Close();
  // Set while the port is closed, so no exchange runs partly paced; CVX then reopens at the
  // matching speed.
  line.sim.set_pace_baud(9600);
  if (cvx.Open(line.com, 9600) != 0) std::exit(1);
  cvx.SetFramedReads(true);
  row(family(Cmd::KW), "KW weight, framed reads, simulator paced at 9600 baud", iters(100), false);
  cvx.Close();
}

void bench_scaling() {
  // Set by the pass with one object, which has to stay first in the list because the later rows
  // are compared with it.
  double alone = 0;
  for (int objects : {1, 8, 32, 64}) {
    std::vector<std::unique_ptr<Line>> lines;
    // Every Line is built before the first thread starts: the constructor calls setenv, which must
    // not run while another thread may be reading the environment. The pointers keep a simulator
    // in place when the vector grows.
    for (int i = 0; i < objects; ++i) lines.push_back(std::make_unique<Line>(100 + i));
    const int n = iters(100);
    // Sized in full before the threads start. Each thread appends to its own element, so no lock
    // is needed.
    std::vector<std::vector<double>> samples(static_cast<std::size_t>(objects));
    std::atomic<int> failures{0};
    // With go it forms a starting gate: threads report ready after opening and warming up, then
    // spin until the main thread releases them, so the timed loops overlap from the start.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < objects; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before those variables go out of
      // scope.
      threads.emplace_back([&, i]() {
        CVX cvx;
        if (cvx.Open(100 + i, 115200) != 0) {
          ++failures;
          // A thread that could not open still has to report ready, or the main thread would wait
          // for it without end.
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
    go = true;
    for (auto& t : threads) t.join();
    // The samples are pooled, so the median is that of an exchange and not of an object: 64
    // objects at 100 each give 6400 values.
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
    // One-sided: being faster than the single object passes. A single failed exchange or open is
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
  const long n = g_opt.quick ? 1000 : 20000000;
  // With log[7] zero the tested bit is clear, so plain_flag yields 1 for each call.
  unsigned char log[32] = {};
  std::int32_t v = 0;
  long sink = 0;
  auto t0 = Clock::now();
  for (long i = 0; i < n; ++i) {
    plain_flag(log, &v);
    sink += v;
    // Tells the compiler that memory may have changed, so it has to store and load v on each pass
    // and cannot fold the loop into one result.
    asm volatile("" ::: "memory");
  }
  // Milliseconds to nanoseconds per call: 40 ms over 20000000 calls is 2 ns. The loop's own cost
  // is in both figures.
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
  // Reads sink so that the sums, and with them the loops, count as used.
  r.note = sink < 0 ? "?" : "";
  r.value("member_ns", member_ns).value("plain_ns", plain_ns);
  emit(r);
}

// vxctl watch's polls per second with its process start taken out: two runs of different
// counts, the extra polls over the extra time.
struct WatchRate {
  double per_s = 0;
  // 0 while both runs succeed, otherwise the code of the latest run that failed.
  int rc = 0;
};

WatchRate watch_rate(const std::string& device, int baud, bool gap, long extra) {
  // The shorter run. Its wall time holds the process start and these few polls, and subtracting it
  // cancels both.
  const long base = g_opt.quick ? 2 : 10;
  double wall[2] = {0, 0};
  WatchRate w;
  for (int k = 0; k < 2; ++k) {
    std::vector<std::string> args = {g_opt.vxctl, "--device", device, "--rate",
                                     std::to_string(baud)};
    if (gap) args.emplace_back("--gap-reads");
    for (const char* a : {"watch", "--count"}) args.emplace_back(a);
    args.push_back(std::to_string(k == 0 ? base : base + extra));
    const auto t0 = Clock::now();
    const int rc = run_program(args, nullptr);
    wall[k] = ms_between(t0, Clock::now());
    if (rc != 0) w.rc = rc;
  }
  // If 10 polls take 500 ms and 110 take 4500 ms, the rate is 100 x 1000 / 4000 = 25/s. A longer
  // run that was not slower gives 0 in place of a division by zero or a negative rate.
  w.per_s = wall[1] > wall[0] ? extra * 1000.0 / (wall[1] - wall[0]) : 0;
  return w;
}

void bench_watch() {
  const std::string group = "vxctl watch against the simulator (framed reads, the default)";
  // A missing program becomes an error row, so the section still appears in the results.
  if (g_opt.vxctl.empty() || access(g_opt.vxctl.c_str(), X_OK) != 0) {
    emit(vxbench::error_row(group, "vxctl watch, polls per second", "vxctl not built"));
    return;
  }
  for (int baud : {0, 9600}) {
    Line line(97);
    if (baud > 0) line.sim.set_pace_baud(baud);
    // A baud of 0 means an unpaced simulator, but vxctl still has to be given a speed to open the
    // port with.
    const int rate = baud > 0 ? baud : 115200;
    // At once a poll takes tens of microseconds: even --quick needs thousands to be timed.
    const long framed_extra = baud == 0 ? (g_opt.quick ? 2000 : 4000) : g_opt.quick ? 10 : 200;
    // Far fewer polls are enough here: the 22-byte reply is shorter than the read size, so each
    // poll pays the 20 ms gap, and 100 of them last at least 2 s.
    const long gap_extra = g_opt.quick ? 10 : 100;
    const WatchRate framed = watch_rate(line.sim.slave_path(), rate, false, framed_extra);
    const WatchRate gap = watch_rate(line.sim.slave_path(), rate, true, gap_extra);
    Row r;
    r.group = group;
    r.figure = baud > 0 ? "vxctl watch, polls/s, simulator paced at 9600 baud"
                        : "vxctl watch, polls/s, simulator replying at once";
    r.measured = fmt("%.1f polls/s", framed.per_s) + " (" + std::to_string(framed_extra) +
                 " polls over a run of fewer, process start taken out)";
    const double gap_pct = gap.per_s > 0 ? framed.per_s / gap.per_s * 100.0 : 0;
    if (baud > 0) {
      // The line can carry 9600 / 220 = 43.6 replies of 22 bytes a second. The 3 % allowed below
      // it puts the limit near 42.3.
      const double floor_per_s = baud / (22 * 10.0);
      const double rel = (framed.per_s - floor_per_s) / floor_per_s * 100.0;
      r.reference = fmt("floor %.1f /s = 9600 / (22 x 10); ", floor_per_s) +
                    fmt("--gap-reads %.1f /s", gap.per_s);
      r.compare = fmt("%+.2f %% of the floor; ", rel) + fmt("%.0f %% of --gap-reads", gap_pct);
      r.target = "within 3 % of the floor";
      r.meets(rel >= -3.0 && framed.rc == 0 && gap.rc == 0);
      r.value("floor_per_s", floor_per_s).value("percent", rel);
    } else {
      r.reference = fmt("--gap-reads %.1f /s (no wire: the reads' end is what differs)", gap.per_s);
      r.compare = fmt("x %.2f of --gap-reads", framed.per_s / (gap.per_s > 0 ? gap.per_s : 1));
      r.target = "show, against --gap-reads";
    }
    // Comes after the judgement so as to override it: rates from a failed run mean nothing. The
    // framed run's code is reported first when both failed.
    if (framed.rc != 0 || gap.rc != 0) {
      r.status = "error";
      r.note = "vxctl exited with " + std::to_string(framed.rc != 0 ? framed.rc : gap.rc);
    }
    r.value("polls_per_s", framed.per_s).value("gap_reads_per_s", gap.per_s);
    emit(r);
  }
}

// The framed read's own CPU per exchange: CVX with framed reads against the raw exchange of
// the same bytes that stops at the reply's 22nd byte, turn about on ptys answering at once.
// Only the calling thread's CPU counts (the simulator runs on threads of its own).
void bench_framed_cost() {
  Line line(98);
  Line raw_line(99);
  RawLine raw(raw_line.sim.slave_path());
  CVX cvx;
  if (cvx.Open(line.com, 115200) != 0) std::exit(1);
  cvx.SetFramedReads(true);
  const int rounds = g_opt.quick ? 3 : 21;
  const int n = g_opt.quick ? 20 : 200;
  std::vector<double> ours_us;
  std::vector<double> raw_us;
  std::vector<double> over_us;
  int failures = 0;
  (void)cvx.UpdateWeightStr();
  (void)raw.exchange(Cmd::KW, 22);
  for (int round = 0; round < rounds; ++round) {
    double c0 = thread_cpu_ms();
    // The comparison adds 1 for a failure. One sample covers the whole batch, because the CPU time
    // of a single exchange is too small to read reliably.
    for (int i = 0; i < n; ++i) failures += cvx.UpdateWeightStr() != 0;
    const double o = (thread_cpu_ms() - c0) * 1000.0 / n;
    c0 = thread_cpu_ms();
    // Stops at 22 bytes, as the framed read does, so neither side waits for the gap. A different
    // count is a failure.
    for (int i = 0; i < n; ++i) failures += raw.exchange(Cmd::KW, 22) != 22;
    const double w = (thread_cpu_ms() - c0) * 1000.0 / n;
    ours_us.push_back(o);
    raw_us.push_back(w);
    // The difference is taken within a round, where both sides met the same conditions, so a
    // machine that slows down between rounds does not distort it.
    over_us.push_back(o - w);
  }
  cvx.Close();
  const Stats o = stats_of(ours_us);
  const Stats w = stats_of(raw_us);
  const Stats d = stats_of(over_us);
  Row r;
  r.group = "CPU time of the calling thread while blocked (getrusage)";
  r.figure = "KW weight, framed read over the raw exchange of the same 22 bytes";
  r.measured = fmt("%.1f us CPU per exchange", o.median) + " (median of " + std::to_string(rounds) +
               " rounds of " + std::to_string(n) + ")";
  r.reference = fmt("raw write, poll, read to the 22nd byte: %.1f us", w.median);
  r.compare = fmt("%+.1f us median, ", d.median) + fmt("%+.1f p99 of the rounds", d.p99);
  r.target = "under 10 us over the raw exchange";
  r.meets(d.median < 10.0 && failures == 0);
  if (failures != 0) r.note = std::to_string(failures) + " exchanges failed";
  r.value("framed_us", o.median).value("raw_us", w.median).value("overhead_us", d.median);
  r.value("overhead_p99_us", d.p99);
  emit(r);
}

// A line that answers every frame at once with one weight reply, so that what is timed is the
// code above the port and not the pty's turn-around.
class AnsweringPort final : public vx::serial::Port {
 public:
  // Succeeds whatever the name, so no device is needed.
  std::int32_t open(const char*, std::int32_t) override { return 0; }
  void close() override {}
  bool write(const std::uint8_t*, std::int32_t) override { return true; }
  std::int32_t read(std::uint8_t* buf, std::int32_t n) override {
    static constexpr char kReply[] = "D01KW  ; +0012.50 kg\r\n";
    // Without the terminating zero of the literal, which leaves the 22 bytes of the reply.
    const std::int32_t len = static_cast<std::int32_t>(sizeof kReply - 1);
    // No position is kept between calls, so each read starts at the reply's first byte: a read of
    // 30 returns 22 bytes, and one of 10 returns the first ten.
    std::memcpy(buf, kReply, static_cast<std::size_t>(n < len ? n : len));
    return n < len ? n : len;
  }
};

// The typed layer's cost per weight exchange: Indicator::read_weight (the exchange, the text,
// its parse and the seven flags kept with it) against CVX::UpdateWeightStr alone, turn about
// on ports that answer at once.
void bench_layer() {
  // Declared before the objects that use them, so that they are destroyed after them.
  AnsweringPort cvx_port;
  AnsweringPort layer_port;
  CVX cvx;
  // Attached before the open, which then goes to this port and needs no real device.
  cvx.attach_port(&cvx_port);
  vx::indicator::Indicator ind;
  ind.attach_port(&layer_port);
  if (cvx.OpenDevice("answering", 115200) != 0 ||
      ind.open(vx::serial::resolve_name("answering"), 115200, 1) != 0) {
    std::fprintf(stderr, "bench: the answering port did not open\n");
    std::exit(1);
  }
  const int rounds = g_opt.quick ? 3 : 51;
  const int n = g_opt.quick ? 1000 : 20000;
  std::vector<double> cvx_us;
  std::vector<double> layer_us;
  std::vector<double> over_us;
  long failures = 0;
  vx::indicator::Reading reading;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) failures += cvx.UpdateWeightStr() != 0;
    // Milliseconds to microseconds per exchange: 20 ms for 20000 exchanges is 1 us.
    const double c = ms_between(t0, Clock::now()) * 1e3 / n;
    t0 = Clock::now();
    for (int i = 0; i < n; ++i) failures += ind.read_weight(&reading) != 0;
    const double l = ms_between(t0, Clock::now()) * 1e3 / n;
    cvx_us.push_back(c);
    layer_us.push_back(l);
    // What the layer adds, taken round by round. The target is judged on the median of these
    // differences, not on the difference of the two medians.
    over_us.push_back(l - c);
  }
  const Stats c = stats_of(cvx_us);
  const Stats l = stats_of(layer_us);
  const Stats o = stats_of(over_us);
  Row r;
  r.group = "The typed indicator layer, natively, on a port that answers at once";
  r.figure = "Indicator::read_weight over CVX::UpdateWeightStr, per weight exchange";
  r.measured = fmt("%.3f us per exchange (median of ", l.median) + std::to_string(rounds) +
               " rounds of " + std::to_string(n) + ")";
  r.reference = fmt("CVX alone %.3f us per exchange", c.median);
  r.compare = fmt("layer %+.3f us median, ", o.median) + fmt("%+.3f p99 of the rounds", o.p99);
  r.target = "< 1 us over CVX";
  // A failure misses the target whatever the time, and an overhead of exactly 1 us is a miss as
  // well.
  r.status = failures != 0 ? "missed" : o.median < 1.0 ? "met" : "missed";
  if (failures != 0) r.note = std::to_string(failures) + " exchanges failed";
  r.value("layer_us", l.median).value("cvx_us", c.median).value("overhead_us", o.median);
  r.value("overhead_p99_us", o.p99);
  emit(r);
}

}  // namespace

// Returns 2 when the options do not parse and 0 once the wanted sections have run, whatever their
// rows say.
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
  if (wanted("families")) bench_families();
  if (wanted("paced")) bench_paced();
  // Needs the script's path as well, so --only pyserial without --pyserial-script prints no row.
  if (wanted("pyserial") && !g_opt.pyscript.empty()) bench_pyserial();
  if (wanted("alloc")) bench_allocations();
  if (wanted("cpu")) bench_cpu();
  if (wanted("scaling")) bench_scaling();
  if (wanted("property")) bench_property();
  if (wanted("watch")) bench_watch();
  if (wanted("layer")) bench_layer();
  if (wanted("framed")) bench_framed_cost();
  return 0;
}
