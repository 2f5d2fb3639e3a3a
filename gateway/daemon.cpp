/*
 * Runs one worker for each line and joins them all to the MQTT broker. What is to be published
 * goes into m_outbox, which the MQTT client empties; requests come back through on_message and
 * command to the worker that has the indicator. m_mu guards the workers and the ids served,
 * m_list_mu the published list and its online flags. set_journal has to come before start_lines,
 * and start_lines before connect. reload and restart_wedged replace single workers while the
 * others go on, and stop says offline for everything within a time limit.
 */
#include "gateway/daemon.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "connection/result_codes.h"
#include "gateway/discovery.h"
#include "gateway/request.h"

namespace vx::gateway {

// Groups by line() in the order of first appearance: A on P1, B on P2 and C on P1 give {A, C} and
// {B}. A group is made with its first indicator in it, so front() always has one to read. reload
// compares these groups with what the workers hold, so the order inside a group counts too.
std::vector<std::vector<IndicatorConfig>> lines_of(const std::vector<IndicatorConfig>& all) {
  std::vector<std::vector<IndicatorConfig>> lines;
  for (const IndicatorConfig& i : all) {
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.front().line() == i.line(); });
    if (it == lines.end()) {
      lines.push_back({i});
    } else {
      it->push_back(i);
    }
  }
  return lines;
}

// m_topics is built from m_config, because the config argument has been moved from by then.
// Members are initialised in the order they are declared, so m_config has to be declared before
// m_topics.
Gateway::Gateway(Config config, const Log& log, LineFactory factory,
                 std::chrono::milliseconds wedged)
    : m_config(std::move(config)),
      m_log(log),
      m_factory(std::move(factory)),
      m_wedged(wedged),
      m_topics(m_config.topic_prefix, m_config.name) {}

Gateway::~Gateway() {
  stop(std::chrono::milliseconds(1500));
  // The workers' destructors wait for those still inside an exchange, before the outbox, the
  // snapshots and the MQTT client they touch go.
}

Message Gateway::status(bool online) const {
  Message m;
  m.keep = Keep::kRemembered;
  m.topic = m_topics.status();
  m.payload = online ? "online" : "offline";
  m.retain = true;
  m.qos = 1;
  return m;
}

// Call it before start_lines, which wires the books to the client and hands each worker a bare
// pointer to them; replacing m_books later would leave those pointers dangling. A null journal
// means no books, and weighings requests are then answered with an error.
void Gateway::set_journal(Journal* journal, std::size_t max_inflight) {
  m_books = journal != nullptr ? std::make_unique<Books>(*journal, m_topics, m_outbox) : nullptr;
  m_maxInflight = max_inflight;
}

// When connect fails the lines are already running; stop still has to end them.
bool Gateway::start(std::string* error) {
  start_lines();
  return connect(error);
}

void Gateway::start_lines() {
  // The client comes first: each worker is given its epoch and the books' wake calls it, so it has
  // to exist before a line starts.
  m_mqtt = std::make_unique<MqttClient>(m_config.mqtt, m_outbox, m_log);
  // The broker publishes this will when the connection is lost without a proper disconnect; an
  // orderly stop queues status(false) itself.
  m_mqtt->set_will(m_topics.status(), "offline");
  std::vector<std::string> filters = {m_topics.cmd_filter(), m_topics.gateway_cmd()};
  if (m_books) {
    m_mqtt->set_records(m_books->feed(m_maxInflight, m_config.name));
    m_books->add_wake([mqtt = m_mqtt.get()] { mqtt->records_waiting(); });
    m_outbox.put(m_books->summary());
  }
  if (m_config.homeassistant.enabled) {
    filters.push_back(Topics::discovery_status(m_config.homeassistant.prefix));
  }
  m_mqtt->set_subscriptions(filters);
  m_mqtt->set_sweep(m_topics.retained_filters(), kGhostListen);
  m_mqtt->set_on_message([this](const Incoming& in) { on_message(in); });
  m_outbox.put(status(true));
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Filled before connect, so that the sweep of retained topics does not take our own indicators
    // for ghosts and clear them.
    for (const IndicatorConfig& i : m_config.indicators) m_served.insert(i.id);
  }
  list_indicators(m_config.indicators);
  m_snapshots.set_indicators(m_config.indicators);
  for (const IndicatorConfig& i : m_config.indicators) announce(i);
  for (auto& line : lines_of(m_config.indicators)) start_line(std::move(line));
}

bool Gateway::connect(std::string* error) {
  if (!m_mqtt->start(error)) return false;
  // Read by stop alone, to choose its closing log line.
  m_connecting = true;
  m_log.info("serving " + std::to_string(m_config.indicators.size()) + " indicator" +
             (m_config.indicators.size() == 1 ? "" : "s") + " under " + m_topics.base() +
             " through " + m_config.mqtt.url);
  return true;
}

// Sent before the line starts, so without a unit; the unit observer set in start_line announces
// again with the unit.
void Gateway::announce(const IndicatorConfig& ind) {
  if (!m_config.homeassistant.enabled) return;
  for (Message& m : discovery_messages(m_config, ind, m_topics)) m_outbox.put(std::move(m));
}

void Gateway::start_line(std::vector<IndicatorConfig> indicators) {
  auto w = std::make_unique<LineWorker>(std::move(indicators), m_topics, m_config.mqtt.qos,
                                        m_outbox, m_log, m_factory, m_mqtt->epoch(),
                                        [this](const IndicatorState& st, const Poll& poll) {
                                          // Each poll updates the snapshot first, then the online
                                          // flag, which republishes the list just when the flag
                                          // turns.
                                          m_snapshots.on_poll(st, poll);
                                          note_online(st.config().id, st.online());
                                        });
  w->set_books(m_books.get(), [this](const JournalRecord& r) { m_snapshots.on_weighing(r); });
  if (m_config.homeassistant.enabled) {
    w->set_unit_observer([this](const IndicatorConfig& ind, const std::string& unit) {
      for (Message& m : discovery_messages(m_config, ind, m_topics, unit)) {
        m_outbox.put(std::move(m));
      }
    });
  }
  // Sequence numbers saved by reload or restart_wedged from the worker before this one; they have
  // to be in place before the thread starts.
  w->resume_seqs(m_seqs);
  w->start();
  // The worker joins m_workers only once it runs. A request that arrives before this finds no
  // worker, and on_message answers that the line is starting again, since the id is already in
  // m_served.
  std::lock_guard<std::mutex> lock(m_mu);
  m_workers.push_back(std::move(w));
}

// An indicator that stays keeps its online flag, and a new id starts as false through operator[].
// Ids that are gone drop out with the old map.
void Gateway::list_indicators(std::vector<IndicatorConfig> listed) {
  std::lock_guard<std::mutex> lock(m_list_mu);
  std::map<std::string, bool> online;
  for (const IndicatorConfig& i : listed) online[i.id] = m_online[i.id];
  m_online = std::move(online);
  m_listed = std::move(listed);
  put_list();
}

void Gateway::note_online(const std::string& id, bool online) {
  std::lock_guard<std::mutex> lock(m_list_mu);
  const auto it = m_online.find(id);
  // An id no longer listed is ignored, so a late poll from a worker being stopped cannot bring a
  // removed indicator back. An unchanged flag publishes nothing, which keeps the list from going
  // out at every poll.
  if (it == m_online.end() || it->second == online) return;
  it->second = online;
  put_list();
}

// The caller holds m_list_mu, so that the list and the flags it is written from belong together.
void Gateway::put_list() {
  Json list = Json::array();
  for (const IndicatorConfig& i : m_listed) {
    Json j;
    j["id"] = i.id;
    j["name"] = i.name;
    j["port"] = i.port;
    j["address"] = i.address;
    // Unit 0 means no Modbus unit and is published as null, so that no reader takes 0 for a real
    // address.
    j["unit_id"] = i.unit_id > 0 ? Json(i.unit_id) : Json(nullptr);
    j["online"] = m_online[i.id];
    list.push_back(std::move(j));
  }
  Message m;
  m.keep = Keep::kRemembered;
  m.topic = m_topics.indicators();
  m.payload = indicator::dump(list);
  m.retain = true;
  m.qos = 1;
  m_outbox.put(std::move(m));
}

void Gateway::clear_ghost(const std::string& id, const Incoming& in) {
  // Only what the broker kept (a live message is not flagged retained on this subscription),
  // and not a clear already.
  if (!in.retained || in.payload.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (m_served.count(id) > 0) return;
  }
  // insert tells whether the id is new: the log gets one line per ghost, while each of its
  // retained topics is cleared.
  if (m_ghosts.insert(id).second) {
    m_log.info("indicator " + id + " is not served here: clearing its retained topics under " +
               m_topics.base() + "/" + id);
  }
  Message clear;
  clear.topic = in.topic;
  clear.retain = true;
  clear.qos = 1;
  m_outbox.put(std::move(clear));
}

// The order of the checks matters. Retained topics and Home Assistant's status are dealt with
// first, as neither is a request; then come the refusals that must not reach a line, then the
// journal's requests, and last the indicator's own. Each request that gets past the early returns
// is given its reply by either answer or send.
void Gateway::on_message(const Incoming& in) {
  if (const std::string ghost = m_topics.id_of_retained(in.topic); !ghost.empty()) {
    clear_ghost(ghost, in);
    return;
  }
  if (m_config.homeassistant.enabled &&
      in.topic == Topics::discovery_status(m_config.homeassistant.prefix)) {
    if (in.payload == "online") {
      m_log.info("Home Assistant is online: announcing again");
      // Home Assistant has just started, so what the outbox remembers goes out once more.
      m_outbox.requeue_remembered();
    }
    return;
  }
  const bool gateway_cmd = in.topic == m_topics.gateway_cmd();
  const std::string id = gateway_cmd ? "" : m_topics.id_of_cmd(in.topic);
  // An empty id is allowed on the gateway's own topic alone; elsewhere it means the topic is no
  // request topic.
  if (id.empty() && !gateway_cmd) return;
  // An empty retained message clears a retained request: nothing was asked.
  if (in.retained && in.payload.empty()) return;
  // The reply: to the response topic with the correlation data, or to cmd/result.
  Message reply;
  reply.keep = Keep::kEach;
  reply.qos = m_config.mqtt.qos;
  const std::string result_topic =
      gateway_cmd ? m_topics.gateway_cmd() + "/result" : m_topics.cmd_result(id);
  reply.topic = in.response_topic.empty() ? result_topic : in.response_topic;
  reply.correlation = in.correlation;
  reply.has_correlation = in.has_correlation;
  // A response topic that vxd itself publishes (the status, a state, an availability, an
  // error, a request topic, an announcement) would let a request overwrite it with vxd's own
  // rights: refused, and answered on cmd/result.
  const auto own = [&](const std::string& t) {
    return m_topics.published_here(t) ||
           (m_config.homeassistant.enabled && Topics::under(t, m_config.homeassistant.prefix));
  };
  // A response topic that names no one topic, or one the broker would refuse, would be
  // refused by libmosquitto when the reply goes: refused here, and answered on cmd/result.
  std::string refusal;
  if (!in.response_topic.empty()) {
    const std::string fault = publish_topic_fault(in.response_topic);
    if (!fault.empty()) {
      refusal = "the response topic cannot be published to: " + fault;
    } else if (own(in.response_topic)) {
      refusal = "the response topic " + in.response_topic +
                " is one vxd publishes itself; give one of the requester's";
    }
  }
  // Answered here, never queued: the reply carries the request's own "id" when it has one.
  const auto answer = [&](Result result, const std::string& error) {
    Json request_id;
    const Json parsed = Json::parse(in.payload, nullptr, false);
    if (parsed.is_object() && parsed.contains("id")) request_id = parsed["id"];
    reply.payload = indicator::dump(failure_reply(request_id, result, error));
    m_outbox.put(std::move(reply));
  };
  if (!refusal.empty()) {
    // The refused response topic is replaced before answering, or the refusal itself would go to
    // it.
    reply.topic = result_topic;
    m_log.refusal(Level::kWarning, id, "refused response topics",
                  id + ": refused a request: " + refusal);
    answer(indicator::kBadArgument, refusal);
    return;
  }
  // A retained request comes again at every subscription, long after it was meant: one
  // reply per delivery says so, and nothing reaches the line.
  if (in.retained) {
    const std::string why = "a retained request on " + in.topic +
                            " is not acted on; send requests without retain (and clear it with "
                            "an empty retained message)";
    m_log.refusal(Level::kWarning, id, "retained requests", why);
    answer(kRetained, why);
    return;
  }
  // Holds its own copy of reply, because a worker may call it long after on_message has returned.
  const auto send = [this, reply](const Json& body) {
    Message m = reply;
    m.payload = indicator::dump(body);
    m_outbox.put(std::move(m));
  };
  // Weighings are answered on an indicator's topic as well as on the gateway's. On the gateway's
  // topic anything else leaves body null and gets the hint below.
  if (Json body; books_request(in.payload, &body) || gateway_cmd) {
    if (body.is_null()) {
      body = failure_reply(Json(), indicator::kBadArgument,
                           "the gateway's cmd topic takes {\"cmd\":\"weighings\",\"since\":ID,"
                           "\"limit\":N}; an indicator's requests go to its own cmd topic");
    }
    send(body);
    return;
  }
  // The requester waits as long as its message lives, or 30 s; a retry with the same
  // correlation data joins the first.
  Asker asker;
  if (in.expiry_s > 0) asker.deadline = SteadyClock::now() + std::chrono::seconds(in.expiry_s);
  // Without correlation data the requester stays empty, and command then makes no key by which a
  // retry could join the first request.
  if (in.has_correlation) asker.requester = "mqtt " + reply.topic + "\n" + in.correlation;
  asker.by = !in.by.empty() ? in.by : in.response_topic;
  if (command(id, in.payload, send, asker)) return;
  bool reloading = false;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Served but without a worker: the id is between two workers, so the requester is told to try
    // again rather than that the indicator does not exist.
    reloading = m_served.count(id) > 0;
  }
  if (reloading) {
    answer(kPortFailed, "the line of " + id + " is starting again (a reload); send it again");
    return;
  }
  // The source is the gateway's, not the id: ids from outside are not bounded.
  m_log.refusal(Level::kInfo, m_topics.base(), "requests for no indicator",
                "a request for " + id + ", which this gateway does not serve");
  answer(kNoIndicator, "no such indicator: " + m_topics.base() + " serves no indicator " + id);
}

// False leaves *body untouched, which on_message relies on to tell the two cases apart.
bool Gateway::books_request(std::string_view payload, Json* body) {
  const Json request = Json::parse(payload, nullptr, false);
  if (!request.is_object() || request.value("cmd", Json()) != "weighings") return false;
  *body = m_books ? m_books->request(request)
                  : failure_reply(request.value("id", Json()), indicator::kBadArgument,
                                  "this gateway keeps no journal");
  return true;
}

// Returns false without calling reply when no worker has the id, so the caller must answer then.
// On true the reply is called here for a refused request, else it goes with the job. A refusal is
// answered while m_mu is held, so a reply must not call anything that takes m_mu.
bool Gateway::command(const std::string& id, std::string_view payload, Reply reply, Asker asker) {
  // Every reply is counted by its result, whichever face asked.
  Reply counted = [this, id, reply = std::move(reply)](const Json& body) {
    m_snapshots.on_command(id, body.value("result", 0));
    reply(body);
  };
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto& w : m_workers) {
    for (const IndicatorConfig& c : w->indicators()) {
      if (c.id != id) continue;
      Request request;
      Refusal refusal;
      if (!parse_request(payload, c.target, c.address, &request, &refusal)) {
        m_log.refusal(Level::kInfo, id, "refused requests",
                      id + ": refused a request: " + refusal.body.value("error", ""));
        counted(refusal.body);
        return true;
      }
      std::string key;
      // The payload is part of the key: the same correlation data with another payload makes a new
      // request, not a retry.
      if (!asker.requester.empty()) key = asker.requester + "\n" + id + "\n" + std::string(payload);
      w->submit(Job{id, std::move(request), std::move(counted), asker.deadline, std::move(key),
                    asker.by, std::string(payload)});
      return true;
    }
  }
  return false;
}

Gateway::Wait Gateway::command_wait(const std::string& id, std::string_view payload,
                                    const std::string& requester, std::chrono::milliseconds wait,
                                    const std::atomic<bool>& stopping, Json* body,
                                    const std::string& by) {
  // Shared with the reply callback, so a reply that comes after a timeout or a stop still has a
  // promise to fill.
  auto done = std::make_shared<std::promise<Json>>();
  std::future<Json> reply = done->get_future();
  const SteadyClock::time_point end = SteadyClock::now() + wait;
  if (!command(
          id, payload, [done](const Json& b) { done->set_value(b); }, Asker{end, requester, by})) {
    return Wait::kNoIndicator;
  }
  // A stop does not wait for the line: the reply, when it comes, finds the promise alone.
  while (!stopping.load()) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= end) return Wait::kTimedOut;
    // Waits in slices of 50 ms at most, to notice stopping soon: a wait of 120 ms is about 50, 50
    // and 20.
    const auto slice = std::min<SteadyClock::duration>(end - now, std::chrono::milliseconds(50));
    if (reply.wait_for(slice) == std::future_status::ready) {
      *body = reply.get();
      return Wait::kAnswered;
    }
  }
  return Wait::kStopping;
}

bool Gateway::mqtt_connected() const {
  return m_mqtt && m_mqtt->connected();
}

std::uint64_t Gateway::mqtt_reconnects() const {
  if (!m_mqtt) return 0;
  const std::uint64_t connections = m_mqtt->epoch().load();
  // The first connection is no reconnect: 0 and 1 connections both give 0, and 3 give 2.
  return connections > 0 ? connections - 1 : 0;
}

std::uint64_t Gateway::mqtt_published() const {
  return m_mqtt ? m_mqtt->published() : 0;
}

std::map<std::string, std::uint64_t> Gateway::mqtt_dropped() const {
  std::map<std::string, std::uint64_t> all;
  if (m_mqtt) all = m_mqtt->dropped();
  // The outbox's own losses are added to the client's; the key is absent while there are none.
  if (const std::size_t n = m_outbox.dropped(); n > 0) all["outbox_full"] = n;
  return all;
}

// Called once the old worker has been waited for. The remembered availability is forgotten first,
// or requeue_remembered would send it again for an indicator that is gone; for the same reason the
// messages put here are kLatest.
void Gateway::retire(const IndicatorConfig& removed) {
  m_outbox.forget(m_topics.availability(removed.id));
  Message off = IndicatorState(removed, m_topics, m_config.mqtt.qos).offline();
  off.keep = Keep::kLatest;
  m_outbox.put(off);
  // An empty retained message clears the state a consumer would otherwise find.
  Message clear;
  clear.topic = m_topics.state(removed.id);
  clear.retain = true;
  m_outbox.put(clear);
  if (m_config.homeassistant.enabled) {
    for (Message& m : discovery_messages(m_config, removed, m_topics)) {
      m_outbox.forget(m.topic);
      m.keep = Keep::kLatest;
      // An empty payload on a discovery topic makes Home Assistant remove the entity.
      m.payload.clear();
      m_outbox.put(std::move(m));
    }
  }
}

// Works by whole lines: a worker whose indicators all compare equal goes on undisturbed, and any
// other is stopped and its line started anew. With A and B on one line and C on another, a new
// rate for C restarts C's line alone. Apart from the indicators, m_config keeps its old values.
void Gateway::reload(const Config& next) {
  if (next.name != m_config.name || next.topic_prefix != m_config.topic_prefix ||
      !(next.mqtt == m_config.mqtt) || !(next.homeassistant == m_config.homeassistant)) {
    m_log.warning(
        "a change of [gateway], [mqtt] or [homeassistant] takes effect when vxd "
        "starts again; the indicators are reloaded now");
  }
  const auto next_lines = lines_of(next.indicators);
  std::vector<std::unique_ptr<LineWorker>> stopping;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Until the end of the reload both old and new ids count as served, so a request in between is
    // told to come again and no retained topic of either is cleared as a ghost.
    for (const IndicatorConfig& i : next.indicators) m_served.insert(i.id);
    for (auto it = m_workers.begin(); it != m_workers.end();) {
      const bool kept =
          std::find(next_lines.begin(), next_lines.end(), (*it)->indicators()) != next_lines.end();
      if (kept) {
        ++it;
      } else {
        stopping.push_back(std::move(*it));
        it = m_workers.erase(it);
      }
    }
  }
  // All stopped at once and waited for against one deadline: a wedged line costs one wait,
  // not one each; one that does not end in it is kept until it does.
  std::vector<IndicatorConfig> old;
  for (auto& w : stopping) {
    w->request_stop();
    old.insert(old.end(), w->indicators().begin(), w->indicators().end());
    for (const auto& [id, seq] : w->seqs()) m_seqs[id] = seq;
  }
  wait_stopped(std::move(stopping), SteadyClock::now() + std::chrono::milliseconds(3500));
  int started = 0;
  for (const IndicatorConfig& o : old) {
    // Compared by id alone: an indicator moved to another port keeps its topics and is not
    // retired.
    const bool still = std::any_of(next.indicators.begin(), next.indicators.end(),
                                   [&](const IndicatorConfig& n) { return n.id == o.id; });
    if (!still) {
      m_log.info("indicator " + o.id + " removed");
      // The saved number goes with the indicator, so the same id added later does not resume it.
      m_seqs.erase(o.id);
      retire(o);
    }
  }
  for (const auto& line : next_lines) {
    bool running = false;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      // Workers kept above hold an equal group; only lines without one are started.
      for (auto& w : m_workers) running = running || w->indicators() == line;
    }
    if (running) continue;
    for (const IndicatorConfig& i : line) announce(i);
    start_line(line);
    ++started;
  }
  m_config.indicators = next.indicators;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // Now the removed ids go, and what the broker still keeps for them counts as a ghost.
    m_served.clear();
    for (const IndicatorConfig& i : next.indicators) m_served.insert(i.id);
  }
  list_indicators(next.indicators);
  m_snapshots.set_indicators(next.indicators);
  m_log.info("configuration reloaded: " + std::to_string(next.indicators.size()) + " indicators, " +
             std::to_string(started) + " line" + (started == 1 ? "" : "s") + " started anew");
}

// Returns the fault in words, or an empty string. The turn count is compared with that of the call
// before, so it has to be called regularly; the first call only sets the starting point.
std::string Gateway::mqtt_fault(SteadyClock::duration limit) {
  if (!m_mqtt) return "the MQTT client is not running";
  const SteadyClock::time_point now = SteadyClock::now();
  const std::uint64_t t = m_mqtt->turns();
  if (t != m_turnsSeen || m_turnedAt == SteadyClock::time_point{}) {
    m_turnsSeen = t;
    m_turnedAt = now;
  }
  const auto seconds = [](SteadyClock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return std::string(text);
  };
  // The loop turns at least every 100 ms; a shorter limit would take a quiet turn for a fault.
  if (now - m_turnedAt >= std::max<SteadyClock::duration>(limit, std::chrono::milliseconds(500))) {
    return "the MQTT loop has not turned in " + seconds(now - m_turnedAt);
  }
  const SteadyClock::duration stuck = m_mqtt->stuck_for();
  if (stuck >= limit) {
    return "the outbox does not drain: " + std::to_string(m_outbox.waiting()) +
           " messages wait while the broker is connected, and none left in " + seconds(stuck);
  }
  return "";
}

// Takes the text from mqtt_fault and logs only when health changes, not at every call. True means
// feed the watchdog now; without one it is always false, though the log lines still come.
bool WatchdogGate::feed(const std::string& fault) {
  if (fault.empty() != m_healthy) {
    m_healthy = fault.empty();
    if (m_healthy) {
      m_log.info("the MQTT loop is healthy again");
    } else {
      m_log.error(fault +
                  (m_watchdog ? "; the watchdog is no longer fed, so systemd restarts vxd" : ""));
    }
  }
  return m_watchdog && m_healthy;
}

// Replaces workers whose exchange does not return. A thread cannot be ended from outside, so the
// old worker is asked to stop and kept in m_retired until a later call finds it ended.
void Gateway::restart_wedged() {
  std::vector<std::vector<IndicatorConfig>> restart;
  std::vector<std::unique_ptr<LineWorker>> ended;  // destroyed outside the lock
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto it = m_retired.begin(); it != m_retired.end();) {
      if ((*it)->ended()) {
        ended.push_back(std::move(*it));
        it = m_retired.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = m_workers.begin(); it != m_workers.end();) {
      if (SteadyClock::now() - (*it)->last_progress() < m_wedged) {
        ++it;
        continue;
      }
      // Copied before the worker is moved away, since the new one is started from it.
      restart.push_back((*it)->indicators());
      (*it)->request_stop();  // it ends on its own once its exchange returns; kept till then
      for (const auto& [id, seq] : (*it)->seqs()) m_seqs[id] = seq;
      m_retired.push_back(std::move(*it));
      it = m_workers.erase(it);
    }
  }
  for (auto& line : restart) {
    char took[16];
    // m_wedged is in milliseconds: 30000 prints as "30.0 s".
    std::snprintf(took, sizeof took, "%.1f s", static_cast<double>(m_wedged.count()) / 1000);
    const std::string why = "the line " + line.front().line() +
                            " is wedged: no exchange ended in " + took +
                            "; its worker is started again";
    m_log.error(why);
    for (const IndicatorConfig& i : line) {
      // A state made for this message alone, as the wedged worker still has its own.
      IndicatorState st(i, m_topics, m_config.mqtt.qos);
      for (Message& m : st.on_failure(kPortFailed, why, WallClock::now(), true)) {
        m_outbox.put(std::move(m));
      }
    }
    start_line(std::move(line));
  }
}

// Call it without m_mu, which is taken at the end. All workers share one deadline, and each gets
// at least one join of 20 ms even when the deadline has passed. Those that ended are destroyed
// with the vector; the others move to m_retired. True when all had ended.
bool Gateway::wait_stopped(std::vector<std::unique_ptr<LineWorker>> workers,
                           SteadyClock::time_point end) {
  SteadyClock::time_point fed = SteadyClock::now();
  bool all = true;
  for (auto& w : workers) {
    // In slices, so the watchdog is fed while a wedged line is waited for.
    while (!w->join_for(std::chrono::milliseconds(20)) && SteadyClock::now() < end) {
      if (m_feed && SteadyClock::now() - fed >= std::chrono::milliseconds(100)) {
        fed = SteadyClock::now();
        m_feed();
      }
    }
    all = w->ended() && all;
  }
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto& w : workers) {
    // Asked again, because a worker may have ended since its wait ran out.
    if (!w->ended()) m_retired.push_back(std::move(w));
  }
  return all;
}

bool Gateway::workers_ended() const {
  std::lock_guard<std::mutex> lock(m_mu);
  return m_workers.empty() &&
         std::all_of(m_retired.begin(), m_retired.end(), [](const auto& w) { return w->ended(); });
}

void Gateway::stop(std::chrono::milliseconds limit) {
  // Nothing to do if start_lines never ran or stop has already run, so the destructor may follow
  // an explicit stop.
  if (!m_mqtt || m_stopped) return;
  m_stopped = true;
  const SteadyClock::time_point end = SteadyClock::now() + limit;
  std::vector<std::unique_ptr<LineWorker>> workers;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    workers.swap(m_workers);
    for (auto& w : m_retired) workers.push_back(std::move(w));
    m_retired.clear();
  }
  std::vector<Message> offline;
  for (auto& w : workers) {
    w->request_stop();
    for (Message& m : w->offline_messages()) offline.push_back(std::move(m));
  }
  // Half the time goes to the workers, the rest to the client: with 1500 ms the lines get until
  // 750 ms, which leaves time to send the offline messages.
  wait_stopped(std::move(workers), end - limit / 2);
  // A stopped worker publishes nothing more: these are the last word of each indicator.
  for (Message& m : offline) m_outbox.put(std::move(m));
  {
    std::lock_guard<std::mutex> lock(m_list_mu);
    for (auto& [id, online] : m_online) online = false;
    put_list();
  }
  m_outbox.put(status(false));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
  // Stopped but kept: a worker still inside an exchange reads the client's epoch.
  m_mqtt->stop(std::max(left, std::chrono::milliseconds(100)));
  m_log.info(m_connecting ? "stopped; every indicator and the gateway published offline"
                          : "stopped before connecting to the broker");
}

}  // namespace vx::gateway
