// vxd whole, without its command line: the MQTT client, one worker per line, the requests
// routed from the broker to the worker of their indicator, a new configuration applied while
// running, and the stop that leaves every topic saying offline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/journal.h"
#include "gateway/line.h"
#include "gateway/log.h"
#include "gateway/mqtt.h"
#include "gateway/outbox.h"
#include "gateway/snapshot.h"
#include "gateway/topics.h"
#include "gateway/weighings.h"
#include "gateway/worker.h"

namespace vx::gateway {

// A line is wedged when no step of its worker ended in this long: longer than any exchange,
// open or backoff takes.
inline constexpr std::chrono::seconds kWedged{20};
// How long vxd listens, after its first connection, for retained topics of indicators it no
// longer serves: the broker sends them right after it acknowledged the subscription.
inline constexpr std::chrono::milliseconds kGhostListen{2000};

// Who asks through Gateway::command, and until when it waits.
struct Asker {
  SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(30);
  std::string requester;  // empty: never joined
  std::string by;         // who asked, as a record names them
};

class Gateway {
 public:
  Gateway(Config config, const Log& log, LineFactory factory = make_indicator_line,
          std::chrono::milliseconds wedged = kWedged);
  ~Gateway();

  // Before start: the journal the weighings and events are booked in (kept by the caller, for
  // as long as the Gateway lives), and how many of its records may be in flight to the broker.
  // Without one, captures are refused.
  void set_journal(Journal* journal, std::size_t max_inflight);
  // start_lines() and connect(): what vxd needs before its first word to the broker can be
  // had between the two (the listeners' ports), so that a failure there says nothing on MQTT.
  bool start(std::string* error);
  // The lines started, the messages of the first connection waiting in the outbox.
  void start_lines();
  // The MQTT client started; false with *error when libmosquitto refuses the settings.
  bool connect(std::string* error);
  // Indicators added, removed or changed start or stop; the others run on untouched.
  void reload(const Config& next);
  // Offline for every indicator and for the gateway, the lines closed, the broker left. The
  // workers (those restarted or reloaded away too) are all stopped at once and waited for
  // against one deadline, half the limit.
  void stop(std::chrono::milliseconds limit);
  // Called while a reload or a stop waits for the lines, about every 100 ms: the watchdog
  // goes on being fed meanwhile.
  void set_waiting_feed(std::function<void()> feed) { m_feed = std::move(feed); }
  // Why the MQTT side is unhealthy, empty when it is not: the loop did not turn, or messages
  // waited while connected and sendable with none leaving, for `limit`. A broker
  // away is no fault. The watchdog's evidence.
  std::string mqtt_fault(SteadyClock::duration limit);
  // Restarts the worker of a line that stopped making progress, reporting it as the error of
  // its indicators.
  void restart_wedged();
  // After stop: whether every worker ended in its time, those left inside an exchange by a
  // restart or a reload too. When not, the caller must not destroy the Gateway, whose
  // destructor waits for them: it ends the process.
  bool workers_ended() const;
  const Config& config() const { return m_config; }
  // What waits for the broker; tests read it where no broker is.
  Outbox& outbox() { return m_outbox; }

  // The request path of every face (MQTT, HTTP, Modbus): payload checked whole, then queued
  // for the indicator's line; reply is called once with the body. deadline: when the
  // requester stops waiting (the job is then answered kExpired and never sent). requester:
  // the face and who asked ("modbus 10.0.0.7"); a retry of one request by one requester
  // joins the first while it waits or runs. False when no indicator has that id (reply is
  // not called).
  using Reply = std::function<void(const Json& body)>;
  bool command(const std::string& id, std::string_view payload, Reply reply, Asker asker = {});
  // command(), and the wait for its reply of the faces that answer on their own thread (HTTP,
  // Modbus): until `wait` passes (also the job's deadline) or `stopping` is set.
  enum class Wait : unsigned char { kAnswered, kNoIndicator, kTimedOut, kStopping };
  Wait command_wait(const std::string& id, std::string_view payload, const std::string& requester,
                    std::chrono::milliseconds wait, const std::atomic<bool>& stopping, Json* body,
                    const std::string& by = "");

  // What the listeners beside MQTT show.
  Snapshots& snapshots() { return m_snapshots; }
  // The books; null without a journal.
  Books* books() { return m_books.get(); }
  bool mqtt_connected() const;
  std::uint64_t mqtt_reconnects() const;
  std::uint64_t mqtt_published() const;
  // Messages dropped, by cause: libmosquitto's refusals, and replies past the outbox's limit.
  std::map<std::string, std::uint64_t> mqtt_dropped() const;
  std::size_t mqtt_waiting() const { return m_outbox.waiting(); }
  SteadyClock::duration uptime() const { return SteadyClock::now() - m_started; }

 private:
  void on_message(const Incoming& in);
  // A request for the books on a cmd topic ({"cmd":"weighings"}): answered here, never
  // queued for a line. False when payload is none.
  bool books_request(std::string_view payload, Json* body);
  void start_line(std::vector<IndicatorConfig> indicators);
  void retire(const IndicatorConfig& removed);
  void announce(const IndicatorConfig& ind);
  Message status(bool online) const;
  // A retained availability or state of an indicator not served: cleared, and told once.
  void clear_ghost(const std::string& id, const Incoming& in);
  // <base>/indicators: the indicators served and whether each is online, put whenever one
  // comes or goes; all offline at the stop.
  void list_indicators(std::vector<IndicatorConfig> listed);
  void note_online(const std::string& id, bool online);
  void put_list();  // with m_list_mu held
  // Waits for each stopped worker up to end, feeding meanwhile; those that did not end are
  // kept in m_retired. True when all ended.
  bool wait_stopped(std::vector<std::unique_ptr<LineWorker>> workers, SteadyClock::time_point end);

  Config m_config;
  const Log& m_log;
  LineFactory m_factory;
  std::chrono::milliseconds m_wedged;
  Topics m_topics;
  Outbox m_outbox;
  std::unique_ptr<Books> m_books;
  std::size_t m_maxInflight = kPublishWindowRecords;
  std::unique_ptr<MqttClient> m_mqtt;
  std::uint64_t m_turnsSeen = 0;
  SteadyClock::time_point m_turnedAt{};
  Snapshots m_snapshots;
  const SteadyClock::time_point m_started = SteadyClock::now();
  bool m_stopped = false;
  bool m_connecting = false;  // the MQTT client was started
  std::function<void()> m_feed;

  mutable std::mutex m_mu;  // the workers; the MQTT thread routes through them
  std::vector<std::unique_ptr<LineWorker>> m_workers;
  // Stopped, but left inside an exchange (a wedged line, a reload): they still touch the
  // outbox, the log, the MQTT client's epoch and the snapshots, so they are kept until they
  // end, and the teardown waits for them.
  std::vector<std::unique_ptr<LineWorker>> m_retired;
  // The ids served, and during a reload those about to be too: no retained topic of theirs
  // is taken for a ghost's.
  std::set<std::string> m_served;
  std::set<std::string> m_ghosts;  // told already; the MQTT thread's alone
  // The seq each indicator of a line stopped by a reload or as wedged goes on from when its
  // line starts again; the main thread's alone.
  std::map<std::string, std::uint64_t> m_seqs;

  std::mutex m_list_mu;  // the list; the workers note their indicators' coming and going
  std::vector<IndicatorConfig> m_listed;
  std::map<std::string, bool> m_online;
};

// The watchdog's word at each tick of the main loop: fed while the MQTT side is healthy; a
// fault is logged as an error when it begins (with why systemd restarts vxd when a watchdog
// runs), and its end once.
class WatchdogGate {
 public:
  WatchdogGate(const Log& log, bool watchdog) : m_log(log), m_watchdog(watchdog) {}
  // True when WATCHDOG=1 is to be sent for this fault (empty: none).
  bool feed(const std::string& fault);

 private:
  const Log& m_log;
  bool m_watchdog;
  bool m_healthy = true;
};

// The indicators grouped by line, in the order of the file.
std::vector<std::vector<IndicatorConfig>> lines_of(const std::vector<IndicatorConfig>& all);

}  // namespace vx::gateway
