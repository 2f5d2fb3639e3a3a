/*
 * Turns one indicator into the retained messages by which Home Assistant discovers its sensors and
 * buttons over MQTT. Each row of the entity table becomes one JSON payload on its own config
 * topic; sensors point at the indicator's state topic, buttons at its request topic. The gateway
 * queues the messages as they are to announce, and with emptied payloads to withdraw.
 */
#include "gateway/discovery.h"

#include "indicator/json.h"

namespace vx::gateway {

namespace {

using indicator::Json;

struct Entity {
  const char* component;  // sensor, binary_sensor, button
  const char* object;     // the last segment of the unique id
  const char* name;
  const char* value_template;  // sensors: read from the state; buttons: null
  const char* device_class;
  const char* press;  // buttons: the request sent
};

const Entity kEntities[] = {
    {"sensor", "weight", "Weight", "{{ value_json.value }}", nullptr, nullptr},
    {"binary_sensor", "stable", "Stable", "{{ 'ON' if value_json.flags.stable else 'OFF' }}",
     nullptr, nullptr},
    {"binary_sensor", "low", "Under range", "{{ 'ON' if value_json.flags.low else 'OFF' }}",
     "problem", nullptr},
    {"binary_sensor", "high", "Over range", "{{ 'ON' if value_json.flags.high else 'OFF' }}",
     "problem", nullptr},
    {"button", "null", "Null", nullptr, nullptr, R"({"cmd":"key","key":"null"})"},
    {"button", "tare", "Tare", nullptr, nullptr, R"({"cmd":"key","key":"tare"})"},
};

// The units of Home Assistant's weight device class.
const char* const kWeightUnits[] = {"g", "kg", "lb", "oz", "mg", "st"};

}  // namespace

// The topics depend on the names and never on the unit, so an announcement with a unit replaces
// the one without, and the gateway can rebuild them to withdraw. With the default prefix, name
// plant and id scale1 give homeassistant/sensor/plant_scale1/weight/config.
std::vector<Message> discovery_messages(const Config& config, const IndicatorConfig& ind,
                                        const Topics& topics, const std::string& unit) {
  std::vector<Message> out;
  const std::string node = config.name + "_" + ind.id;
  for (const Entity& e : kEntities) {
    Json j;
    j["name"] = e.name;
    j["unique_id"] = "vxd_" + node + "_" + e.object;
    j["object_id"] = node + "_" + e.object;
    if (e.value_template != nullptr) {
      j["state_topic"] = topics.state(ind.id);
      j["value_template"] = e.value_template;
    }
    if (std::string(e.object) == "weight") {
      j["state_class"] = "measurement";
      // kg sets both the unit and the weight class; a unit outside the list, such as t, is sent
      // without the class.
      if (!unit.empty()) {
        j["unit_of_measurement"] = unit;
        for (const char* u : kWeightUnits) {
          if (unit == u) j["device_class"] = "weight";
        }
      }
    }
    if (e.device_class != nullptr) j["device_class"] = e.device_class;
    if (e.press != nullptr) {
      j["command_topic"] = topics.cmd(ind.id);
      j["payload_press"] = e.press;
    }
    // In mode all an entity is available only while both topics say online, so the gateway's will
    // alone marks every indicator unavailable.
    j["availability"] = Json::array(
        {Json{{"topic", topics.status()}}, Json{{"topic", topics.availability(ind.id)}}});
    j["availability_mode"] = "all";
    j["device"] = Json{{"identifiers", Json::array({"vxd_" + node})},
                       {"name", ind.id + " on " + config.name},
                       {"model", "weighing indicator"},
                       {"via_device", "vxd_" + config.name}};
    Message m;
    m.keep = Keep::kRemembered;
    m.topic =
        config.homeassistant.prefix + "/" + e.component + "/" + node + "/" + e.object + "/config";
    m.payload = indicator::dump(j);
    m.retain = true;
    m.qos = 1;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace vx::gateway
