/*
 * Lets several addresses share one line through a single indicator object. Reads and commands
 * first go through to(), which points that object at the wanted address and gives it that
 * address's framing; a switch that fails ends the call there, before anything is read or run.
 * Opening uses the target, rate and address of the config given at construction.
 */
#include <set>

#include "gateway/line.h"

namespace vx::gateway {

namespace {

class IndicatorLine final : public Line {
 public:
  explicit IndicatorLine(const IndicatorConfig& first) : m_config(first) {
    indicator::Recovery recovery;
    recovery.enabled = true;
    m_ind.set_recovery(recovery);
  }

  Result open() override { return m_ind.open(m_config.target, m_config.rate, m_config.address); }

  void close() override { m_ind.close(); }

  Result read_weight(std::int32_t address, indicator::Reading* out) override {
    if (const Result r = to(address); r != 0) return r;
    return m_ind.read_weight(out);
  }

  Json run(std::int32_t address, const Request& request) override {
    if (const Result r = to(address); r != 0) return failure_reply(request.id, r, describe());
    return run_request(m_ind, request);
  }

  std::string describe() const override {
    return indicator::describe(m_ind.last_failure(), m_ind.target(), m_ind.address(), false);
  }

  long retry_in_ms() const override { return m_ind.retry_in_ms(); }

  void set_framing(std::int32_t address, bool framed) override {
    if (framed) {
      m_gap_reads.erase(address);
    } else {
      m_gap_reads.insert(address);
    }
  }
  long long discarded_bytes() const override { return m_ind.discarded_bytes(); }

 private:
  // Framing is set before the address is compared, because the indicator holds one setting while
  // the choice belongs to the address. An address missing from m_gap_reads counts as framed.
  Result to(std::int32_t address) {
    m_ind.set_framing(m_gap_reads.count(address) == 0);
    return m_ind.address() == address ? 0 : m_ind.set_address(address);
  }

  IndicatorConfig m_config;
  indicator::Indicator m_ind;
  std::set<std::int32_t> m_gap_reads;  // addresses whose reads end on the gap
};

}  // namespace

std::unique_ptr<Line> make_indicator_line(const IndicatorConfig& first) {
  return std::make_unique<IndicatorLine>(first);
}

}  // namespace vx::gateway
