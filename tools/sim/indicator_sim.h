// A stand-in for the weighing indicator on a Linux pseudo-terminal.
//
// The simulator owns the master side of a pty; a client opens slave_path() as it would open a
// serial device. A background thread reads frames (bytes up to and including LF), records each
// one and answers it from the simulator's state, optionally through a fault.
//
// Wire facts as seen from the line (nothing here is shared with the code under test):
//   frame    "D" aa cc payload CR LF; aa = two address characters, cc = two-letter code.
//            A frame is answered only when it starts with 'D', is at least 7 bytes long and
//            ends in CR LF; every frame is recorded regardless.
//   KW       22 bytes: "D" aa "KW" "  " status ' ' weight(11) CR LF; status at index 7, weight
//            text padded with spaces or cut to 11 characters.
//   KB KC KS KP KZ KT
//            7 bytes: "D" aa cc CR LF. KT tares: the gross weight becomes the tare, the tare
//            flag goes on and the gross flag off, and KW shows the net weight, 0 until the
//            load changes. KZ zeroes: every digit of the gross weight text turns to 0, the
//            tare is dropped, the zero and gross flags go on and the tare flag off. A weight
//            text without a number takes no tare. (Flags are the inverse of status bits: a
//            flag is on when its bit is 0.)
//   net      with a tare held and the tare flag on, the KW weight is gross minus tare in the
//            gross text's layout: its width, decimals, sign style, leading zeros and unit.
//   HE       the frame echoed as received; its payload digits become current_code() and the
//            code of the batching record.
//   HA       the frame echoed as received; its comma-separated payload values replace the
//            batching record (a field that does not parse keeps its old value).
//   HT       54 bytes: "D" aa "HT" and the record as "%05d" fields joined by commas, cut or
//            padded with '0' so that CR is at 52 and LF at 53 whatever the values.
//   SF       the frame echoed as received; the payload is read at the fixed positions of the
//            setting widths (a field that does not parse keeps its old value).
//   ST       37 bytes: "D" aa "ST" and the settings as "%01d"/"%02d" by width, CR at 35 and
//            LF at 36 whatever the values.
//   other    no reply.
// aa in every reply is copied from the frame that it answers.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vxsim {

// Batching record in wire order: code, zeroband, optional, preliminary, final, fall, over, under.
using BatchingRecord = std::array<int, 8>;

// System settings in ascending setting number, see kSettingNumbers.
using SystemRecord = std::array<int, 24>;

inline constexpr std::array<int, 24> kSettingNumbers = {
    1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52};
inline constexpr std::array<int, 24> kSettingWidths = {1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 2, 2,
                                                       1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};

// Status bits; a flag is on when its bit is 0.
enum StatusBit : std::uint8_t {
  kBitZero = 0x01,
  kBitTare = 0x02,
  kBitGross = 0x04,
  kBitHold = 0x08,
  kBitLow = 0x10,
  kBitHigh = 0x20,
  kBitStable = 0x40,
};

// Stable and gross on, the others off.
inline constexpr std::uint8_t kDefaultStatus = 0x3B;
inline constexpr const char* kDefaultWeight = "+0000000 kg";

// What to do with the reply to a frame. The steps apply in this order: `bytes` replaces the
// normal reply; `length` cuts or pads it (with `filler`); `reply == false` drops it; then
// the bytes go out after `delay_ms`, with a pause of `pause_ms` after the first `split_at`
// bytes, or in bursts when `burst_ms` is set; `hang_up` closes the master once the bytes are
// out.
struct Fault {
  bool reply = true;
  std::optional<std::string> bytes;
  std::optional<std::size_t> length;
  char filler = '0';
  int delay_ms = 0;
  std::size_t split_at = 0;
  int pause_ms = 0;
  bool hang_up = false;
  // A USB-serial adapter's delivery: the bytes in bursts of `burst_bytes` (the first one
  // shorter, as the line was busy since the adapter's last tick), `burst_ms` apart, each gap
  // off by 1 to `jitter_ms` ms either way. `seed` picks the first size and the jitters.
  int burst_ms = 0;
  std::size_t burst_bytes = 0;
  int jitter_ms = 0;
  unsigned seed = 0;
  // One-shot faults apply to the next frame of their code only.
  bool persistent = false;

  static Fault no_reply();
  // Exactly n bytes: the normal reply cut, or padded with `filler`.
  static Fault exact_length(std::size_t n, char filler = '0');
  // The first k bytes, a pause, then the rest.
  static Fault split(std::size_t k, int pause_ms);
  // The whole reply d ms late.
  static Fault late(int delay_ms);
  // These bytes instead of the reply.
  static Fault raw(std::string bytes);
  // The first k bytes of the reply, then the master is closed (once the client has read them,
  // or after 3 s, as a hang-up discards what the client has not read).
  static Fault hang_up_after(std::size_t k = 0);
  // A copy of this fault that stays until cleared.
  Fault always() const;
};

class IndicatorSim {
 public:
  // Creates the pty and starts the thread. Throws std::system_error on failure.
  IndicatorSim();
  // Stops the thread, closes every fd and removes a link made by make_link.
  ~IndicatorSim();
  IndicatorSim(const IndicatorSim&) = delete;
  IndicatorSim& operator=(const IndicatorSim&) = delete;

  // /dev/pts/N
  const std::string& slave_path() const { return slave_path_; }
  // Symlink `path` to the slave, replacing an existing symlink (not any other file).
  // Throws std::system_error on failure.
  void make_link(const std::string& path);

  // Frames received so far, each with its CR LF, in order of arrival.
  std::vector<std::string> frames() const;
  void clear_frames();
  // Waits until at least `count` frames are recorded; false on time-out.
  bool wait_frames(std::size_t count, int timeout_ms) const;
  // Called on the simulator's thread for each frame as it is recorded.
  void set_frame_observer(std::function<void(const std::string&)> observer);

  // The weight text KW answers with: the net weight while a tare is held and the tare flag
  // is on, else the gross weight text.
  std::string weight() const;
  // The gross weight text: the load on the scale.
  std::string gross_weight() const;
  void set_weight(const std::string& text);
  // The tare held, in the unit of the weight text; nullopt when none (before a KT, after KZ).
  std::optional<double> tare() const;
  std::uint8_t status() const;
  void set_status(std::uint8_t status);

  BatchingRecord batching() const;
  void set_batching(const BatchingRecord& record);
  // The code of the last HE frame, 0 before any.
  int current_code() const;

  SystemRecord system_settings() const;
  void set_system_settings(const SystemRecord& record);
  // One setting by its number; nullopt / false for a number that is not a setting.
  std::optional<int> system_setting(int number) const;
  bool set_system_setting(int number, int value);

  // Answer only frames whose address characters are this number in two digits (0 to 99);
  // nullopt answers every address. Frames for other addresses are still recorded.
  void set_address(std::optional<int> address);

  // Fault for the frames with this two-letter code (any code, known or not) that pass the
  // address filter; a later set_fault for the same code replaces it.
  void set_fault(const std::string& code, const Fault& fault);
  void clear_fault(const std::string& code);
  void clear_faults();

  // Each reply byte arrives one byte time (10 bits at `baud`) after the previous one, the
  // first one byte time after the reply is due; 0 = at once.
  void set_pace_baud(int baud);

  // The rate the indicator is set to, 0 for any. With a rate, the line settings the client
  // made on the pty are read for every burst; at another rate its bytes arrive resampled as a
  // receiver at this rate takes them (resample in line_rate.h), and so does any reply on its
  // way back, at the rates of the moment it goes out.
  void set_line_rate(int baud);

  // The tty's software flow control (IXON, IXOFF) on or off, as a previous user of the port
  // may have left it; a client that opens the port sees it until it sets the line itself.
  // Throws std::system_error on failure.
  void set_software_flow_control(bool on);

  // True once a hang-up fault has closed the master; the simulator then answers nothing.
  bool hung_up() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Chunk {
    std::string data;
    Clock::time_point due;
    bool hang_up = false;
    bool on_line = false;  // taken through the line's rates, see set_line_rate
  };

  void run();
  void on_input(const char* data, std::size_t n, Clock::time_point now);
  void on_frame(const std::string& frame, Clock::time_point now);
  std::string reply_for(const std::string& frame);
  std::string shown_weight() const;  // with mu_ held
  void schedule(std::string reply, const Fault& fault, Clock::time_point now);
  void schedule_bursts(const std::string& reply, const Fault& fault, Clock::time_point earliest);
  void queue_bytes(const std::string& bytes, Clock::time_point earliest);
  bool flush_due(Clock::time_point now);
  void close_master();
  // The client's rate and ours when a rate is set and the client's differs.
  std::optional<std::pair<int, int>> mismatched_rates();

  int master_ = -1;
  int slave_ = -1;
  int stop_fd_ = -1;
  std::string slave_path_;
  std::vector<std::string> links_;

  mutable std::mutex mu_;
  mutable std::condition_variable frames_cv_;
  std::vector<std::string> frames_;
  std::function<void(const std::string&)> observer_;
  std::string weight_ = kDefaultWeight;
  std::uint8_t status_ = kDefaultStatus;
  std::optional<double> tare_;
  BatchingRecord batching_{};
  SystemRecord system_{};
  int current_code_ = 0;
  std::optional<int> address_;
  std::map<std::string, Fault> faults_;
  int pace_baud_ = 0;
  int line_rate_ = 0;
  bool hung_up_ = false;

  // Owned by the thread.
  std::string input_;
  std::deque<Chunk> out_;
  Clock::time_point line_free_{};
  Clock::time_point last_write_{};

  std::thread thread_;
};

// What a first session sees, in vxsim and in vxctl's built-in simulator alike: a weight and
// records that are not all zeros (demo_records.cpp).
void load_demo_records(IndicatorSim& sim);

}  // namespace vxsim
