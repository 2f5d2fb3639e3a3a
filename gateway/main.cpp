// vxd: the command line, the signals and systemd's notifications around the Gateway.
#include <mosquitto.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>

#include "gateway/cli.h"
#include "gateway/config.h"
#include "gateway/daemon.h"
#include "gateway/fd_budget.h"
#include "gateway/http.h"
#include "gateway/journal.h"
#include "gateway/journal_cli.h"
#include "gateway/log.h"
#include "gateway/modbus.h"
#include "gateway/sim.h"
#include "gateway/sparkplug.h"

using namespace vx::gateway;

namespace {

constexpr int kExitUnavailable = 69;  // sysexits' EX_UNAVAILABLE
constexpr auto kStopLimit = std::chrono::milliseconds(1500);
constexpr auto kPruneEvery = std::chrono::hours(1);

// Retention, as the configuration asks; a failure is logged and tried again the next time.
void prune(Journal& journal, int days, Log& log) {
  std::string cause;
  const std::size_t gone = journal.prune(days, std::chrono::system_clock::now(), &cause);
  if (!cause.empty()) {
    log.warning("journal retention: " + cause);
  } else if (gone > 0) {
    log.info("journal retention: " + std::to_string(gone) + " records older than " +
             std::to_string(days) + " days removed");
  }
}

// The configuration to run: the file, with the simulators of --sim added.
bool configuration(const Options& opt, const std::string& path, const Simulators* sims, Config* out,
                   ConfigError* error) {
  // Built apart and moved out at the end, so a failure leaves *out as it was.
  Config c;
  // --sim alone needs no file and takes its name from the host; --sim with --config adds the
  // simulators to the file's indicators.
  if (sims == nullptr || opt.config_given) {
    if (!load_config(path, &c, error)) return false;
  } else {
    c.name = host_name();
    c.mqtt.client_id = "vxd-" + c.name;
  }
  if (sims != nullptr) {
    for (IndicatorConfig& i : sims->indicators()) c.indicators.push_back(std::move(i));
    // load_config() saw the file's indicators alone, so the joined list has to be checked as a
    // whole.
    if (!check_indicators(c, path, error)) return false;
  }
  *out = std::move(c);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "journal") {
    return run_journal_command(std::vector<std::string>(argv + 2, argv + argc), std::cout,
                               std::cerr);
  }
  Options opt;
  std::string problem;
  if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), &opt, &problem)) {
    std::cerr << "vxd: " << problem << '\n';
    return kExitUsage;
  }
  if (opt.help) {
    std::cout << kHelp;
    return 0;
  }
  if (opt.version) {
    std::cout << "vxd " << VXD_VERSION << '\n';
    return 0;
  }
  if (!opt.check.empty()) {
    Config c;
    ConfigError e;
    if (!load_config(opt.check, &c, &e)) {
      std::cerr << e.text() << '\n';
      return kExitConfig;
    }
    std::cout << describe_config(c);
    for (const std::string& w : c.warnings) std::cerr << opt.check << ": warning: " << w << '\n';
    return 0;
  }

  Log log;
  log.set_level(opt.level);
  // Blocked before any thread starts (the simulators' too), so that only the wait below
  // takes them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string path = opt.config_given ? opt.config : kDefaultConfigPath;
  std::unique_ptr<Simulators> sims;
  if (opt.sim > 0) {
    try {
      sims = std::make_unique<Simulators>(opt.sim);
    } catch (const std::exception& e) {
      log.error(std::string("cannot start the simulated indicators: ") + e.what());
      return kExitUnavailable;
    }
  }
  Config config;
  ConfigError error;
  if (!configuration(opt, path, sims.get(), &config, &error)) {
    log.error(error.text());
    return kExitConfig;
  }
  for (const std::string& w : config.warnings) log.warning(path + ": " + w);
  const std::string limit = raise_descriptor_limit(descriptors_needed(config));
  if (!limit.empty()) log.warning(limit);

  // Before anything is served: a journal that cannot be kept stops vxd here.
  std::unique_ptr<Journal> journal;
  if (journal_wanted(config)) {
    JournalOpenError refused;
    journal = Journal::open(config.journal.path, &refused);
    if (!journal) {
      log.error(refused.message);
      return refused.exit_code;
    }
    log.info("journal " + config.journal.path + ", last id " +
             std::to_string(journal->summary().last_id));
    prune(*journal, config.journal.retention_days, log);
  }
  auto next_prune = SteadyClock::now() + kPruneEvery;

  auto gateway = std::make_unique<Gateway>(config, log);
  if (journal) {
    gateway->set_journal(journal.get(), static_cast<std::size_t>(config.journal.max_inflight));
  }
  gateway->start_lines();
  // The listeners beside MQTT, each on when its section is given, bound before the broker
  // hears from vxd: a port that cannot be had ends vxd before it says online anywhere.
  std::unique_ptr<ModbusServer> modbus;
  std::unique_ptr<HttpServer> http;
  std::unique_ptr<SparkplugNode> sparkplug;
  if (config.modbus.enabled) modbus = std::make_unique<ModbusServer>(config.modbus, *gateway, log);
  if (config.http.enabled) http = std::make_unique<HttpServer>(config.http, *gateway, log);
  if (config.sparkplug.enabled) {
    sparkplug = std::make_unique<SparkplugNode>(config, *gateway, log, VXD_VERSION);
  }
  if ((modbus && !modbus->start(&problem)) || (http && !http->start(&problem)) ||
      (sparkplug && !sparkplug->start(&problem)) || !gateway->connect(&problem)) {
    log.error(problem);
    modbus.reset();
    http.reset();
    sparkplug.reset();
    gateway->stop(kStopLimit);
    return kExitUnavailable;
  }
  sd_notify(0, "READY=1\nSTATUS=serving");

  std::uint64_t watchdog_us = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdog_us) > 0 && watchdog_us > 0;
  long tick_ms = 1000;
  if (watchdog) tick_ms = std::max<long>(50, std::min<long>(1000, watchdog_us / 2000));
  const timespec tick{tick_ms / 1000, (tick_ms % 1000) * 1000000L};
  // A fault must last half of WatchdogSec before the watchdog goes unfed.
  const SteadyClock::duration health_limit =
      watchdog ? SteadyClock::duration(std::chrono::microseconds(watchdog_us / 2))
               : SteadyClock::duration(std::chrono::seconds(30));
  WatchdogGate gate(log, watchdog);
  // The same word while a reload or a stop waits for its lines.
  const auto feed = [&] {
    if (gate.feed(gateway->mqtt_fault(health_limit))) sd_notify(0, "WATCHDOG=1");
  };
  gateway->set_waiting_feed(feed);

  while (true) {
    siginfo_t info{};
    const int sig = sigtimedwait(&signals, &info, &tick);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP) {
      sd_notify(0, "RELOADING=1");
      Config next;
      if (opt.sim > 0 && !opt.config_given) {
        log.info("SIGHUP: --sim without --config has no file to read again");
      } else if (!configuration(opt, path, sims.get(), &next, &error)) {
        log.error(error.text() + " (the running configuration is kept)");
      } else {
        for (const std::string& w : next.warnings) log.warning(path + ": " + w);
        // The listeners keep their sockets, and the PLCs and pages connected to them, across
        // a reload: a change of their section waits for the next start.
        std::string unapplied;
        const auto add = [&](const char* section) {
          unapplied += unapplied.empty() ? "" : " and ";
          unapplied += section;
        };
        if (!(next.modbus == config.modbus)) add("[modbus]");
        if (!(next.http == config.http)) add("[http]");
        if (!(next.sparkplug == config.sparkplug)) add("[sparkplug]");
        if (!(next.journal == config.journal)) add("[journal]");
        if (!unapplied.empty()) {
          log.warning("the change of " + unapplied +
                      " is not applied: it takes effect when vxd starts again");
        }
        gateway->reload(next);
        const std::string more = raise_descriptor_limit(descriptors_needed(next));
        if (!more.empty()) log.warning(more);
      }
      sd_notify(0, "READY=1");
      continue;
    }
    gateway->restart_wedged();
    if (journal && SteadyClock::now() >= next_prune) {
      prune(*journal, config.journal.retention_days, log);
      next_prune = SteadyClock::now() + kPruneEvery;
    }
    // Only while the MQTT loop turns and the outbox drains; this loop is alive by being here.
    feed();
  }
  sd_notify(0, "STOPPING=1");
  modbus.reset();
  http.reset();
  // Its NDEATH before the indicators go offline on the JSON topics.
  sparkplug.reset();
  gateway->stop(kStopLimit);
  if (!gateway->workers_ended()) {
    // A line still inside an exchange: its thread must not meet the teardown.
    std::fflush(stderr);
    std::_Exit(0);
  }
  gateway.reset();
  journal.reset();
  sims.reset();
  mosquitto_lib_cleanup();
  return 0;
}
