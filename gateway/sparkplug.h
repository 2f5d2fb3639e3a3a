// vxd as a Sparkplug B edge node: the gateway is the node, each indicator a device whose id is
// the indicator's. A connection of its own (its will is the node's death certificate, NDEATH,
// with the bdSeq of that connection), births on every connection (or while the primary host
// says it is online), then DDATA by exception from the same snapshots the other faces read,
// DDEATH and DBIRTH as indicators go and come back, DCMD run through Gateway::command, and
// with a journal each weighing booked as a DDATA of its own, once, in id order.
// One mutex orders every message with its seq: the MQTT thread (connections, commands), the
// node's own thread (the snapshots' changes) and the line workers (command outcomes) all put
// their messages in under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "gateway/config.h"
#include "gateway/log.h"

namespace vx::gateway {

class Gateway;

inline constexpr const char* kSparkplugNamespace = "spBv1.0";

// spBv1.0/<group>/<type>/<node>[/<device>], and the primary host's STATE.
class SparkplugTopics {
 public:
  SparkplugTopics(const std::string& group, const std::string& node)
      : m_base(std::string(kSparkplugNamespace) + "/" + group + "/"), m_node(node) {}
  std::string node(const char* type) const { return m_base + type + "/" + m_node; }
  std::string device(const char* type, const std::string& id) const {
    return node(type) + "/" + id;
  }
  static std::string state(const std::string& host) {
    return std::string(kSparkplugNamespace) + "/STATE/" + host;
  }
  // The device a DCMD topic is for; empty when topic is no DCMD of this node.
  std::string device_of_dcmd(const std::string& topic) const {
    const std::string head = node("DCMD") + "/";
    if (topic.compare(0, head.size(), head) != 0) return "";
    std::string id = topic.substr(head.size());
    return id.find('/') == std::string::npos ? id : "";
  }

 private:
  std::string m_base;
  std::string m_node;
};

// bdSeq across restarts: the file holds the next one to use, written whole (a temporary
// file, fsync, rename, fsync of the folder), so that a crash leaves the old number or the new.
class BdSeqStore {
 public:
  explicit BdSeqStore(std::string path) : m_path(std::move(path)) {}
  // Reads the file (none: 0) and writes it back, so that a file vxd cannot write is found at
  // start. *warning: a file that held no number, read as 0.
  bool open(std::string* error, std::string* warning);
  // The bdSeq of a new connection, 0..255 and wrapping; the next one is kept first.
  std::uint64_t take(std::string* error);
  const std::string& path() const { return m_path; }

 private:
  bool keep(std::string* error) const;
  std::string m_path;
  std::uint64_t m_next = 0;
};

// Writes text to path so that it is there whole or not at all, even across a power cut.
bool write_durably(const std::string& path, const std::string& text, std::string* error);

// The journal id through which every weighing was handed to libmosquitto as a DDATA (or was
// no weighing), in a file beside the bdSeq file, written as that one is.
class WeighingMark {
 public:
  explicit WeighingMark(std::string path) : m_path(std::move(path)) {}
  // Reads the file and writes it back. None: last_id, so a node new to a journal sends what
  // is booked from now on. A file without a number, or past last_id (the journal was started
  // again): 0, with *warning, so that nothing booked is missed.
  bool open(std::uint64_t last_id, std::string* error, std::string* warning);
  std::uint64_t value() const { return m_value; }
  bool keep(std::uint64_t mark, std::string* error);
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
  std::uint64_t m_value = 0;
};

// The mark's file: in the bdSeq file's folder.
std::string weighing_mark_path(const std::string& bdseq_file);

class SparkplugNode {
 public:
  SparkplugNode(const Config& config, Gateway& gateway, const Log& log, std::string version);
  ~SparkplugNode();
  SparkplugNode(const SparkplugNode&) = delete;
  SparkplugNode& operator=(const SparkplugNode&) = delete;

  // False with *error when the bdSeq file cannot be kept or libmosquitto refuses the settings.
  bool start(std::string* error);
  // NDEATH published by vxd itself, then a clean disconnect, within `limit`.
  void stop(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::shared_ptr<Impl> m;
};

}  // namespace vx::gateway
