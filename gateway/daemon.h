// vxd whole, without its command line: the MQTT client, one worker per line, the requests
// routed from the broker to the worker of their indicator, a new configuration applied while
// running, and the stop that leaves every topic saying offline.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gateway/config.h"
#include "gateway/line.h"
#include "gateway/log.h"
#include "gateway/mqtt.h"
#include "gateway/outbox.h"
#include "gateway/topics.h"
#include "gateway/worker.h"

namespace vx::gateway {

// A line is wedged when no step of its worker ended in this long: longer than any exchange,
// open or backoff takes.
inline constexpr std::chrono::seconds kWedged{20};

class Gateway {
 public:
  Gateway(Config config, const Log& log, LineFactory factory = make_indicator_line,
          std::chrono::milliseconds wedged = kWedged);
  ~Gateway();

  bool start(std::string* error);
  // Indicators added, removed or changed start or stop; the others run on untouched.
  void reload(const Config& next);
  // Offline for every indicator and for the gateway, the lines closed, the broker left.
  void stop(std::chrono::milliseconds limit);
  // True when the MQTT loop turned since the last call: the watchdog's evidence.
  bool mqtt_alive();
  // Restarts the worker of a line that stopped making progress, reporting it as the error of
  // its indicators.
  void restart_wedged();
  // After stop: whether every worker ended in its time (else the caller must not wait for them).
  bool workers_ended() const { return m_workersEnded; }
  const Config& config() const { return m_config; }
  // What waits for the broker; tests read it where no broker is.
  Outbox& outbox() { return m_outbox; }

 private:
  void on_message(const Incoming& in);
  void start_line(std::vector<IndicatorConfig> indicators);
  void retire(const IndicatorConfig& removed);
  void announce(const IndicatorConfig& ind);
  Message status(bool online) const;

  Config m_config;
  const Log& m_log;
  LineFactory m_factory;
  std::chrono::milliseconds m_wedged;
  Topics m_topics;
  Outbox m_outbox;
  std::unique_ptr<MqttClient> m_mqtt;
  std::uint64_t m_turnsSeen = 0;
  bool m_workersEnded = true;

  mutable std::mutex m_mu;  // the workers; the MQTT thread routes through them
  std::vector<std::unique_ptr<LineWorker>> m_workers;
};

// The indicators grouped by line, in the order of the file.
std::vector<std::vector<IndicatorConfig>> lines_of(const std::vector<IndicatorConfig>& all);

}  // namespace vx::gateway
