/*
 * Plays a weighing indicator on the master side of a pseudo-terminal, so that a client can open
 * the slave side like a serial port. One thread runs the whole exchange: input is cut into frames,
 * each frame is recorded and perhaps answered, and the answer waits in a queue of timed chunks
 * until it is due. Faults set per command code bend that answer in length, timing or content, or
 * end it with a hang-up. Settings and readings shared with the callers' threads are guarded by
 * mu_, while the input buffer and output queue belong to the simulator thread and need no lock.
 */
#include "indicator_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "line_rate.h"

namespace vxsim {

namespace {

// 'D', two address characters, two code characters, CR and LF: the shortest frame there is, with
// no payload.
constexpr std::size_t kFrameMin = 7;
// Input without a line end is recorded and dropped past this, so garbage cannot grow forever.
constexpr std::size_t kInputMax = 4096;
// Five characters of head, eight five-digit values with seven commas (47), then CR LF.
constexpr std::size_t kBatchingReplyLen = 54;
constexpr std::size_t kSystemReplyLen = 37;
constexpr std::size_t kWeightField = 11;
constexpr auto kHangUpLinger = std::chrono::seconds(3);
// An empty client queue is not believed until this long after the last write.
constexpr auto kHangUpSettle = std::chrono::milliseconds(10);
constexpr auto kHangUpRecheck = std::chrono::milliseconds(5);

// Reads errno as it stands, so nothing that may change errno can come between the failed call and
// this one.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// An optional sign, then at least one digit, after leading blanks; the rest is ignored.
std::optional<int> parse_int(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would reject
  // a good number.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<int>(v);
}

bool is_key_code(const std::string& code) {
  return code == "KB" || code == "KC" || code == "KS" || code == "KP" || code == "KZ" ||
         code == "KT";
}

// A weight text as the display lays it out: blanks, an optional sign, digits with at most
// one point, then the rest (the unit). Nothing is guessed: no digit, no number.
struct WeightLayout {
  std::size_t lead = 0;   // blanks before the number
  std::size_t width = 0;  // of the sign and the digits
  char sign = 0;          // '+' or '-' as shown; 0 for none
  std::size_t whole_digits = 0;
  int decimals = 0;
  bool zero_padded = false;  // "+0001234": the whole part keeps its width with zeros
  double value = 0;
  std::string rest;
};

// "  +0012.50 kg" gives lead 2, sign '+', whole_digits 4, decimals 2, width 8 (the point counts),
// zero_padded, value 12.5 and rest " kg".
std::optional<WeightLayout> layout_of(const std::string& text) {
  WeightLayout l;
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return std::nullopt;
  l.lead = i;
  if (text[i] == '+' || text[i] == '-') l.sign = text[i++];
  const std::size_t whole = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  l.whole_digits = i - whole;
  std::size_t frac = i;
  if (i < text.size() && text[i] == '.') {
    frac = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    l.decimals = static_cast<int>(i - frac);
  }
  if (l.whole_digits + static_cast<std::size_t>(l.decimals) == 0) return std::nullopt;
  // A single 0 before the point, as in "0.50", is an ordinary number and not padding.
  l.zero_padded = l.whole_digits > 1 && text[whole] == '0';
  l.width = i - l.lead;
  l.value = std::strtod(text.substr(whole, i - whole).c_str(), nullptr);
  if (l.sign == '-') l.value = -l.value;
  l.rest = text.substr(i);
  return l;
}

// value shown in the layout of l, right-aligned in the place its number had.
std::string in_layout(const WeightLayout& l, double value) {
  // The width given to printf covers the point as well: 4 whole digits and 2 decimals make 7, so
  // 2.5 prints as "0002.50". The sign is left out here and put in front afterwards.
  char digits[64];
  std::snprintf(
      digits, sizeof digits, "%0*.*f",
      l.zero_padded ? static_cast<int>(l.whole_digits) + (l.decimals > 0 ? 1 : 0) + l.decimals : 0,
      l.decimals, value < 0 ? -value : value);
  std::string number = digits;
  // The rounded text is tested rather than the value: -0.004 is below zero, yet with two decimals
  // it prints as 0.00.
  if (number.find_first_not_of("0.") == std::string::npos) value = 0;  // no "-0.00"
  if (value < 0) {
    number = "-" + number;
  } else if (l.sign != 0) {
    number = "+" + number;
  }
  const std::size_t place = l.lead + l.width;
  // Shorter numbers are filled with blanks on the left so that the unit stays in place. A number
  // that outgrew its place is kept whole and pushes the unit right: "5 kg" less 10 becomes "-5
  // kg".
  if (number.size() < place) number.insert(0, place - number.size(), ' ');
  return number + l.rest;
}

// The payload between the code and the CR LF.
std::string payload_of(const std::string& frame) {
  // Needs a frame of at least kFrameMin characters, which on_frame checks before any reply is
  // made; below that the subtraction would wrap round.
  return frame.substr(5, frame.size() - 7);
}

}  // namespace

Fault Fault::no_reply() {
  Fault f;
  f.reply = false;
  return f;
}

// A longer reply is cut to n; a shorter one is filled at its end, so the filler follows the CR LF.
Fault Fault::exact_length(std::size_t n, char filler) {
  Fault f;
  f.length = n;
  f.filler = filler;
  return f;
}

// The pause runs from the end of the first k bytes on the line. With k of 0, or not less than the
// reply's length, the reply goes out in one piece.
Fault Fault::split(std::size_t k, int pause_ms) {
  Fault f;
  f.split_at = k;
  f.pause_ms = pause_ms;
  return f;
}

Fault Fault::late(int delay_ms) {
  Fault f;
  f.delay_ms = delay_ms;
  return f;
}

// Replaces whatever the reply would have been, and so can also answer a code that has no reply of
// its own.
Fault Fault::raw(std::string bytes) {
  Fault f;
  f.bytes = std::move(bytes);
  return f;
}

// Cuts the reply to k bytes and queues the hang-up behind them; k of 0 hangs up without a byte.
Fault Fault::hang_up_after(std::size_t k) {
  Fault f;
  f.length = k;
  f.hang_up = true;
  return f;
}

// Returns a changed copy, so it can be chained: Fault::late(50).always(). Without it a fault is
// used up by the first answerable frame with its code.
Fault Fault::always() const {
  Fault f = *this;
  f.persistent = true;
  return f;
}

IndicatorSim::IndicatorSim() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0) throw_errno("posix_openpt");
  try {
    if (fcntl(master_, F_SETFD, FD_CLOEXEC) < 0) throw_errno("fcntl");
    int fl = fcntl(master_, F_GETFL);
    // run() reads until nothing is left and flush_due() counts on EAGAIN from a full pty; a
    // blocking descriptor would stall the thread in either place, deaf to the stop event.
    if (fl < 0 || fcntl(master_, F_SETFL, fl | O_NONBLOCK) < 0) throw_errno("fcntl");
    if (grantpt(master_) < 0) throw_errno("grantpt");
    if (unlockpt(master_) < 0) throw_errno("unlockpt");
    char name[128];
    int err = ptsname_r(master_, name, sizeof name);
    if (err != 0) {
      // ptsname_r hands back its error as the result, so it is copied to where throw_errno looks.
      errno = err;
      throw_errno("ptsname_r");
    }
    slave_path_ = name;
    // Held open for our whole life: a client that closes and reopens the port must not hang
    // up the line, and the line is raw (no echo) before any client configures it.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) throw_errno("open pty slave");
    termios tio{};
    if (tcgetattr(slave_, &tio) < 0) throw_errno("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(slave_, TCSANOW, &tio) < 0) throw_errno("tcsetattr");
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) throw_errno("eventfd");
    // Started last, when all the descriptors it uses are ready; a failure before this leaves no
    // thread to join.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so what was opened is
    // closed here.
    if (stop_fd_ >= 0) close(stop_fd_);
    if (slave_ >= 0) close(slave_);
    close(master_);
    throw;
  }
}

// The thread is stopped and joined before any descriptor is closed, because it polls and writes
// them until it returns.
IndicatorSim::~IndicatorSim() {
  const std::uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // An eventfd write fails only on counter overflow; the thread is woken either way.
  }
  thread_.join();
  close(stop_fd_);
  if (master_ >= 0) close(master_);
  close(slave_);
  for (const auto& link : links_) {
    char target[256];
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // Another simulator may have put its own link at the same path since; a link that no longer
    // leads to our slave is left alone. readlink adds no terminator, hence the explicit length.
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == slave_path_) {
      unlink(link.c_str());
    }
  }
}

// Replaces an existing symlink or fills an empty path, but refuses with EEXIST when something
// else, such as a regular file, is there.
void IndicatorSim::make_link(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    errno = EEXIST;
    throw_errno("make_link: not a symlink");
  }
  // Made beside the target and renamed over it, so the link is replaced in one step.
  std::string tmp = path + ".vxsim-" + std::to_string(getpid());
  // A leftover of the same name, from an earlier call or a process with the same id, would make
  // symlink fail.
  unlink(tmp.c_str());
  if (symlink(slave_path_.c_str(), tmp.c_str()) < 0) throw_errno("symlink");
  if (rename(tmp.c_str(), path.c_str()) < 0) {
    // unlink may overwrite errno, so the reason for the failed rename is kept across it.
    int err = errno;
    unlink(tmp.c_str());
    errno = err;
    throw_errno("rename");
  }
  std::lock_guard<std::mutex> lock(mu_);
  links_.push_back(path);
}

std::vector<std::string> IndicatorSim::frames() const {
  std::lock_guard<std::mutex> lock(mu_);
  return frames_;
}

void IndicatorSim::clear_frames() {
  std::lock_guard<std::mutex> lock(mu_);
  frames_.clear();
}

// Counts all frames recorded since the last clear_frames(), so it returns at once if enough are
// already there. False means the time ran out.
bool IndicatorSim::wait_frames(std::size_t count, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return frames_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [&] { return frames_.size() >= count; });
}

// The observer runs on the simulator's thread, so a slow one delays the reply. on_frame calls a
// copy of it, so a call already under way can still finish after it has been replaced here.
void IndicatorSim::set_frame_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(mu_);
  observer_ = std::move(observer);
}

std::string IndicatorSim::weight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return shown_weight();
}

std::string IndicatorSim::gross_weight() const {
  std::lock_guard<std::mutex> lock(mu_);
  return weight_;
}

std::optional<double> IndicatorSim::tare() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tare_;
}

// Call with mu_ held. kBitTare counts as active when it is clear: with a tare of 2.5 and that bit
// clear, "+0012.50 kg" is shown as "+0010.00 kg". A text without a number is shown unchanged.
std::string IndicatorSim::shown_weight() const {
  const bool net = tare_ && (status_ & kBitTare) == 0;
  const auto layout = net ? layout_of(weight_) : std::nullopt;
  return layout ? in_layout(*layout, layout->value - *tare_) : weight_;
}

void IndicatorSim::set_weight(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  weight_ = text;
}

std::uint8_t IndicatorSim::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

// Setting kBitTare brings back the gross display but keeps the stored tare; clearing it again
// shows net.
void IndicatorSim::set_status(std::uint8_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = status;
}

BatchingRecord IndicatorSim::batching() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batching_;
}

void IndicatorSim::set_batching(const BatchingRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  batching_ = record;
}

// Follows the HE command alone; set_batching() and HA can change the first batching value without
// touching this.
int IndicatorSim::current_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return current_code_;
}

SystemRecord IndicatorSim::system_settings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return system_;
}

void IndicatorSim::set_system_settings(const SystemRecord& record) {
  std::lock_guard<std::mutex> lock(mu_);
  system_ = record;
}

// kSettingNumbers and the record run in parallel: the place of a number in the one is the place of
// its value in the other.
std::optional<int> IndicatorSim::system_setting(int number) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < kSettingNumbers.size(); ++i) {
    if (kSettingNumbers[i] == number) return system_[i];
  }
  return std::nullopt;
}

bool IndicatorSim::set_system_setting(int number, int value) {
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t i = 0; i < kSettingNumbers.size(); ++i) {
    if (kSettingNumbers[i] == number) {
      system_[i] = value;
      return true;
    }
  }
  return false;
}

// Without an address, frames for any address are answered.
void IndicatorSim::set_address(std::optional<int> address) {
  std::lock_guard<std::mutex> lock(mu_);
  address_ = address;
}

// One fault per code, so a second call replaces the first. It waits until an answerable frame with
// that code arrives.
void IndicatorSim::set_fault(const std::string& code, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_[code] = fault;
}

void IndicatorSim::clear_fault(const std::string& code) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.erase(code);
}

void IndicatorSim::clear_faults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

// Zero or less turns pacing off. The rate is read when bytes are queued, so a reply already queued
// keeps its times.
void IndicatorSim::set_pace_baud(int baud) {
  std::lock_guard<std::mutex> lock(mu_);
  pace_baud_ = baud > 0 ? baud : 0;
}

void IndicatorSim::set_line_rate(int baud) {
  std::lock_guard<std::mutex> lock(mu_);
  line_rate_ = baud > 0 ? baud : 0;
}

// Gives the client's rate first, then ours, and nothing when they agree, when no line rate is set,
// or when the client's rate comes back as 0. It takes mu_ itself, so it must not be called with
// mu_ held.
std::optional<std::pair<int, int>> IndicatorSim::mismatched_rates() {
  int rate;
  {
    std::lock_guard<std::mutex> lock(mu_);
    rate = line_rate_;
  }
  if (rate == 0 || master_ < 0) return std::nullopt;
  const int client = client_rate(master_);
  if (client == 0 || client == rate) return std::nullopt;
  return std::make_pair(client, rate);
}

// The modes belong to the pty and not to one descriptor, so a change through slave_ reaches the
// client's side too, until the client sets modes of its own.
void IndicatorSim::set_software_flow_control(bool on) {
  termios tio{};
  if (tcgetattr(slave_, &tio) < 0) throw_errno("tcgetattr");
  if (on) {
    tio.c_iflag |= IXON | IXOFF;
  } else {
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  }
  if (tcsetattr(slave_, TCSANOW, &tio) < 0) throw_errno("tcsetattr");
}

bool IndicatorSim::hung_up() const {
  std::lock_guard<std::mutex> lock(mu_);
  return hung_up_;
}

// Each turn writes what is due, sleeps until the next chunk is due or something happens, then
// reads what has come in. It ends on the stop event or on a ppoll error, dropping anything still
// queued.
void IndicatorSim::run() {
  // A master that reports hang-up without data is left out of the poll for a moment instead of
  // being polled in a spin (it cannot happen while our own slave fd is open, but stay safe).
  Clock::time_point master_quiet_until{};
  char buf[1024];
  for (;;) {
    Clock::time_point now = Clock::now();
    bool blocked = flush_due(now);
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {master_, POLLIN, 0}};
    nfds_t nfds = 1;
    Clock::time_point wake = Clock::time_point::max();
    if (master_ >= 0) {
      if (now >= master_quiet_until) {
        nfds = 2;
        // Asked for only while the pty is full; at other times it is nearly always writable and
        // ppoll would return at once, over and over.
        if (blocked) fds[1].events |= POLLOUT;
      } else {
        wake = master_quiet_until;
      }
      // A blocked chunk is already due, so its time would give a timeout of zero and a spin;
      // POLLOUT wakes the thread instead.
      if (!blocked && !out_.empty()) wake = std::min(wake, out_.front().due);
    }
    // Nanoseconds matter for paced output: at 115200 baud a byte lasts about 87 microseconds, far
    // below the millisecond steps of poll.
    timespec ts{};
    timespec* tsp = nullptr;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count();
      if (left < 0) left = 0;
      ts.tv_sec = static_cast<time_t>(left / 1000000000);
      ts.tv_nsec = static_cast<long>(left % 1000000000);
      tsp = &ts;
    }
    int rc = ppoll(fds, nfds, tsp, nullptr);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    if (nfds == 2 && fds[1].revents != 0) {
      bool got = false;
      if (fds[1].revents & POLLIN) {
        for (;;) {
          ssize_t n = read(master_, buf, sizeof buf);
          if (n > 0) {
            got = true;
            on_input(buf, static_cast<std::size_t>(n), Clock::now());
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          break;
        }
      }
      if (!got && (fds[1].revents & (POLLHUP | POLLERR))) {
        master_quiet_until = Clock::now() + std::chrono::milliseconds(10);
      }
    }
  }
}

// A frame may arrive in pieces: "D01KW\r\nD01" yields one frame and leaves "D01" in input_ for the
// next read.
void IndicatorSim::on_input(const char* data, std::size_t n, Clock::time_point now) {
  const auto rates = mismatched_rates();
  if (rates) {
    input_ += resample(std::string_view(data, n), rates->first, rates->second);
  } else {
    input_.append(data, n);
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = input_.find('\n', start);
    if (lf == std::string::npos) break;
    on_frame(input_.substr(start, lf + 1 - start), now);
    start = lf + 1;
  }
  input_.erase(0, start);
  // Garbage from a wrong rate is recorded and dropped with its burst, as the indicator drops
  // a frame it could not read: the next frame at the right rate starts clean.
  if ((rates && !input_.empty()) || input_.size() > kInputMax) {
    on_frame(input_, now);
    input_.clear();
  }
}

// State and fault are settled under the lock, but the observer and schedule() come after it is
// released: the observer may call back into the simulator, and queue_bytes() takes mu_ again.
void IndicatorSim::on_frame(const std::string& frame, Clock::time_point now) {
  std::function<void(const std::string&)> observer;
  std::string reply;
  std::optional<Fault> fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    frames_.push_back(frame);
    observer = observer_;
    bool answerable = !hung_up_ && frame.size() >= kFrameMin && frame[0] == 'D' &&
                      frame.compare(frame.size() - 2, 2, "\r\n") == 0;
    if (answerable && address_) {
      char want[4];
      // Two digits, as in the frame: address 7 is matched as "07", and so is 107.
      std::snprintf(want, sizeof want, "%02d", *address_ % 100);
      answerable = frame.compare(1, 2, want, 2) == 0;
    }
    if (answerable) {
      // Done before the fault is looked up, so a command takes effect even when the fault then
      // drops or spoils its reply.
      reply = reply_for(frame);
      auto it = faults_.find(frame.substr(3, 2));
      if (it != faults_.end()) {
        fault = it->second;
        if (!it->second.persistent) faults_.erase(it);
      }
    }
  }
  frames_cv_.notify_all();
  if (observer) observer(frame);
  // A fault is scheduled even with an empty reply, since it may bring its own bytes, a length or a
  // hang-up.
  if (fault || !reply.empty()) schedule(std::move(reply), fault.value_or(Fault{}), now);
}

// Called with mu_ held.
std::string IndicatorSim::reply_for(const std::string& frame) {
  // The reply opens with the request's own first five characters, so it carries the address that
  // was asked.
  const std::string head = frame.substr(0, 5);
  const std::string code = frame.substr(3, 2);
  if (code == "KW") {
    std::string w = shown_weight();
    // Pads with blanks or cuts to the fixed width, so that the whole reply is 22 bytes whatever
    // the weight text.
    w.resize(kWeightField, ' ');
    std::string r = head + "  ";
    r += static_cast<char>(status_);
    r += ' ';
    r += w;
    r += "\r\n";
    return r;
  }
  if (is_key_code(code)) {
    if (code == "KZ") {
      // Zeroes the digits in place and keeps sign, point and unit: "+0012.50 kg" becomes "+0000.00
      // kg".
      for (char& c : weight_) {
        if (c >= '0' && c <= '9') c = '0';
      }
      tare_.reset();
      status_ &= static_cast<std::uint8_t>(~(kBitZero | kBitGross));
      status_ |= kBitTare;
    } else if (const auto layout = layout_of(weight_); code == "KT" && layout) {
      // Taken from the gross weight, so a second KT replaces the tare instead of adding to it. If
      // the weight text has no number, nothing changes, but the key is still acknowledged.
      tare_ = layout->value;
      status_ &= static_cast<std::uint8_t>(~kBitTare);
      status_ |= kBitGross;
    }
    return head + "\r\n";
  }
  if (code == "HE") {
    if (auto v = parse_int(payload_of(frame))) current_code_ = batching_[0] = *v;
    return frame;
  }
  if (code == "HA") {
    std::string payload = payload_of(frame);
    std::size_t pos = 0;
    // An empty or unreadable field keeps its old value: "1,,300" sets the first and the third.
    // Fields beyond the record are ignored.
    for (std::size_t i = 0; i < batching_.size() && pos <= payload.size(); ++i) {
      std::size_t comma = payload.find(',', pos);
      std::size_t end = comma == std::string::npos ? payload.size() : comma;
      if (auto v = parse_int(payload.substr(pos, end - pos))) batching_[i] = *v;
      if (comma == std::string::npos) break;
      pos = comma + 1;
    }
    return frame;
  }
  if (code == "HT") {
    // An int takes at most 11 characters, so eight of them with seven commas and the terminator
    // need 96 of these 104.
    char text[8 * 12 + 8];
    std::snprintf(text, sizeof text, "%05d,%05d,%05d,%05d,%05d,%05d,%05d,%05d", batching_[0],
                  batching_[1], batching_[2], batching_[3], batching_[4], batching_[5],
                  batching_[6], batching_[7]);
    std::string r = head + text;
    // Brings the reply to its fixed length; the last two places are then overwritten with CR LF.
    r.resize(kBatchingReplyLen, '0');
    r[kBatchingReplyLen - 2] = '\r';
    r[kBatchingReplyLen - 1] = '\n';
    return r;
  }
  if (code == "SF") {
    std::size_t pos = 5;
    for (std::size_t i = 0; i < system_.size(); ++i) {
      std::size_t w = static_cast<std::size_t>(kSettingWidths[i]);
      // The fields have no separators. One that would run into the CR LF ends the loop, so a short
      // frame changes the leading settings and leaves the others.
      if (pos + w > frame.size() - 2) break;
      if (auto v = parse_int(frame.substr(pos, w))) system_[i] = *v;
      pos += w;
    }
    return frame;
  }
  if (code == "ST") {
    std::string r = head;
    for (std::size_t i = 0; i < system_.size(); ++i) {
      char field[16];
      std::snprintf(field, sizeof field, "%0*d", kSettingWidths[i], system_[i]);
      r += field;
    }
    r.resize(kSystemReplyLen, '0');
    r[kSystemReplyLen - 2] = '\r';
    r[kSystemReplyLen - 1] = '\n';
    return r;
  }
  return {};
}

// The order decides which fault wins: given bytes replace the reply, the length is then applied to
// them, and no reply clears whatever is left. Bursts take precedence over a split.
void IndicatorSim::schedule(std::string reply, const Fault& fault, Clock::time_point now) {
  if (fault.bytes) reply = *fault.bytes;
  if (fault.length) reply.resize(*fault.length, fault.filler);
  if (!fault.reply) reply.clear();
  Clock::time_point earliest = now + std::chrono::milliseconds(fault.delay_ms);
  if (fault.burst_ms > 0 && fault.burst_bytes > 0) {
    schedule_bursts(reply, fault, earliest);
  } else if (fault.split_at > 0 && fault.split_at < reply.size()) {
    queue_bytes(reply.substr(0, fault.split_at), earliest);
    // line_free_ has just been moved on by the first part. With 5 bytes at 9600 baud and a 20 ms
    // pause, the first part ends after 5.2 ms and the line stays quiet until 25.2 ms.
    queue_bytes(reply.substr(fault.split_at),
                line_free_ + std::chrono::milliseconds(fault.pause_ms));
  } else {
    queue_bytes(reply, earliest);
  }
  if (fault.hang_up) {
    Chunk c;
    // Queued as a chunk behind the bytes, so that it cannot overtake them.
    c.due = std::max(earliest, line_free_);
    c.hang_up = true;
    out_.push_back(std::move(c));
  }
}

void IndicatorSim::schedule_bursts(const std::string& reply, const Fault& fault,
                                   Clock::time_point earliest) {
  // A small generator of its own makes the pattern repeatable: the same seed and reply length give
  // the same sizes and gaps.
  unsigned state = fault.seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short cycles, so higher ones are used.
    return (state >> 16) & 0x7FFF;
  };
  std::size_t at = 0;
  // Only the first burst has a random size, from 1 to burst_bytes. With burst_bytes 8 and a first
  // burst of 3, a 22-byte reply goes out as 3, 8, 8 and 3.
  std::size_t size = 1 + next() % fault.burst_bytes;
  Clock::time_point due = earliest;
  while (at < reply.size()) {
    queue_bytes(reply.substr(at, size), due);
    at += size;
    size = fault.burst_bytes;
    int gap = fault.burst_ms;
    if (fault.jitter_ms > 0) {
      const int off = 1 + static_cast<int>(next() % static_cast<unsigned>(fault.jitter_ms));
      // With more jitter than burst_ms the gap can go below zero; queue_bytes then holds the burst
      // back until the line is free, so the order stays.
      gap += next() % 2 ? off : -off;
    }
    due = std::max(due, line_free_) + std::chrono::milliseconds(gap);
  }
}

void IndicatorSim::queue_bytes(const std::string& bytes, Clock::time_point earliest) {
  if (bytes.empty()) return;
  int baud;
  {
    std::lock_guard<std::mutex> lock(mu_);
    baud = pace_baud_;
  }
  // No chunk is due before the one ahead of it, so the queue stays in time order and flush_due
  // need look only at its front.
  Clock::time_point due = std::max(earliest, line_free_);
  if (baud == 0) {
    out_.push_back({bytes, due, false});
    line_free_ = due;
    return;
  }
  // Ten bits a byte: start, eight data, stop. A receiver has a byte only once its stop bit
  // is in, so even the first one comes a byte time after the line was free.
  const auto byte_time = std::chrono::nanoseconds(10'000'000'000LL / baud);
  for (char c : bytes) {
    due += byte_time;
    out_.push_back({std::string(1, c), due, false});
  }
  line_free_ = due;
}

// Writes every chunk that is due; true when the pty is full and must be polled for POLLOUT.
bool IndicatorSim::flush_due(Clock::time_point now) {
  while (master_ >= 0 && !out_.empty() && out_.front().due <= now) {
    Chunk& c = out_.front();
    if (c.hang_up) {
      // A hang-up flushes the client's input, so bytes sent just before it would be lost
      // unread: wait (a bounded while) for the client to take them first.
      if (now - last_write_ < kHangUpLinger) {
        int unread = 0;
        // Asked on the slave side, where it counts the bytes the client has not read yet.
        ioctl(slave_, TIOCINQ, &unread);
        if (now - last_write_ < kHangUpSettle || unread > 0) {
          // Moving the chunk's own due time is enough: run() sleeps until the front of the queue
          // is due and then comes back here.
          c.due = now + kHangUpRecheck;
          return false;
        }
      }
      close_master();
      return false;
    }
    if (!c.on_line) {
      // A chunk that is written in part comes through here again, and converting its remainder a
      // second time would garble it. The rates are compared on sending, so a client that changes
      // its rate after the reply was queued is still noticed.
      c.on_line = true;
      if (const auto rates = mismatched_rates()) {
        // The rates are in the opposite order to on_input: these bytes leave at our rate and are
        // read at the client's.
        c.data = resample(c.data, rates->second, rates->first);
        if (c.data.empty()) {
          out_.pop_front();
          continue;
        }
      }
    }
    ssize_t n = write(master_, c.data.data(), c.data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      out_.clear();  // the line is gone; nothing more can be said
      return false;
    }
    last_write_ = now;
    c.data.erase(0, static_cast<std::size_t>(n));
    // The rest stays at the front with its due time in the past, and goes out once the pty takes
    // more.
    if (!c.data.empty()) return true;
    out_.pop_front();
  }
  return false;
}

// Destroys the chunk flush_due is working on, which is why that method returns straight after this
// call. From then on run() waits for the stop event alone.
void IndicatorSim::close_master() {
  {
    // Set first, so that a client that sees the hang-up also sees hung_up().
    std::lock_guard<std::mutex> lock(mu_);
    hung_up_ = true;
  }
  close(master_);
  // Tells run(), flush_due() and mismatched_rates() that the line is gone, and keeps the
  // destructor from closing the descriptor twice.
  master_ = -1;
  out_.clear();
}

}  // namespace vxsim
