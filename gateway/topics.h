// The topic layout, in one place: <prefix>/<gateway>/{status,indicators} and
// <prefix>/<gateway>/<indicator>/{availability,state,error,cmd,cmd/result,weighing,event}, and
// <prefix>/<gateway>/{weighings,cmd} for the books.
#pragma once

#include <string>
#include <vector>

namespace vx::gateway {

class Topics {
 public:
  Topics() = default;
  Topics(const std::string& prefix, const std::string& gateway) : m_base(prefix + "/" + gateway) {}

  const std::string& base() const { return m_base; }
  std::string status() const { return m_base + "/status"; }
  // The list of the indicators served, retained.
  std::string indicators() const { return m_base + "/indicators"; }
  std::string availability(const std::string& id) const { return leaf(id, "availability"); }
  std::string state(const std::string& id) const { return leaf(id, "state"); }
  std::string error(const std::string& id) const { return leaf(id, "error"); }
  std::string cmd(const std::string& id) const { return leaf(id, "cmd"); }
  std::string cmd_result(const std::string& id) const { return leaf(id, "cmd/result"); }
  // The books: each record on its indicator's weighing or event topic, the retained summary,
  // and the gateway's own request topic (the weighings asked for again).
  std::string record(const std::string& id, const std::string& kind) const {
    return leaf(id, kind.c_str());
  }
  std::string weighings() const { return m_base + "/weighings"; }
  std::string gateway_cmd() const { return m_base + "/cmd"; }
  // What vxd subscribes to: every indicator's cmd.
  std::string cmd_filter() const { return m_base + "/+/cmd"; }
  // What Home Assistant publishes its own birth and death on, under its discovery prefix.
  static std::string discovery_status(const std::string& discovery_prefix) {
    return discovery_prefix + "/status";
  }
  // The leaves vxd publishes retained for an indicator: what a removed one leaves behind.
  static constexpr const char* kRetainedLeaves[] = {"availability", "state"};
  // What finds those left at the broker, of every indicator under this gateway.
  std::vector<std::string> retained_filters() const {
    std::vector<std::string> f;
    for (const char* leaf : kRetainedLeaves) f.push_back(m_base + "/+/" + leaf);
    return f;
  }
  // The indicator a retained leaf of ours is for; empty for any other topic.
  std::string id_of_retained(const std::string& topic) const {
    for (const char* leaf : kRetainedLeaves) {
      const std::string id = id_of(topic, std::string("/") + leaf);
      if (!id.empty()) return id;
    }
    return "";
  }
  // Whether topic is one vxd publishes itself: the status, the list, or an indicator's
  // availability, state, error or request topic (a discovery prefix, when on, is the caller's
  // to add).
  bool published_here(const std::string& topic) const {
    if (topic == status() || topic == indicators() || topic == weighings() ||
        topic == gateway_cmd()) {
      return true;
    }
    const std::string head = m_base + "/";
    if (topic.compare(0, head.size(), head) != 0) return false;
    const std::string rest = topic.substr(head.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) return false;
    const std::string leaf = rest.substr(slash + 1);
    return leaf == "availability" || leaf == "state" || leaf == "error" || leaf == "cmd" ||
           leaf == "weighing" || leaf == "event";
  }
  // Whether topic lies under prefix ("homeassistant/sensor/x" under "homeassistant").
  static bool under(const std::string& topic, const std::string& prefix) {
    return topic.compare(0, prefix.size() + 1, prefix + "/") == 0;
  }
  // The indicator a cmd topic is for; empty when topic is no cmd topic of ours.
  std::string id_of_cmd(const std::string& topic) const { return id_of(topic, "/cmd"); }

 private:
  // The id of <base>/<id><tail>; empty when topic is not of that shape.
  std::string id_of(const std::string& topic, const std::string& tail) const {
    const std::string head = m_base + "/";
    if (topic.size() <= head.size() + tail.size() || topic.compare(0, head.size(), head) != 0 ||
        topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0) {
      return "";
    }
    std::string id = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    return id.find('/') == std::string::npos ? id : "";
  }
  std::string leaf(const std::string& id, const char* name) const {
    return m_base + "/" + id + "/" + name;
  }
  std::string m_base;
};

}  // namespace vx::gateway
