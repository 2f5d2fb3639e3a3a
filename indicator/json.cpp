#include "indicator/json.h"

#include <cmath>

namespace vx::indicator {

std::string dump(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json reading_json(const Reading& r) {
  Json j = Json::object();
  j["weight"] = r.text;
  if (r.parsed) {
    const protocol::WeightValue& v = r.value;
    // The field holds at most 10 digits: a whole number is exact in either type.
    j["value"] = v.decimals == 0 ? Json(std::llround(v.value)) : Json(v.value);
    j["unit"] = v.unit;
    j["sign"] = v.sign != 0 ? Json(std::string(1, v.sign)) : Json(nullptr);
  } else {
    j["value"] = nullptr;
    j["unit"] = nullptr;
    j["sign"] = nullptr;
  }
  Json flags = Json::object();
  for (int i = 0; i < kFlagCount; ++i) flags[kFlagNames[i]] = r.flags[i] ? 1 : 0;
  j["flags"] = std::move(flags);
  return j;
}

Json batching_json(const Batching& record) {
  Json j = Json::object();
  for (int i = 0; i < kBatchingFields; ++i) j[kBatchingNames[i]] = record.value[i];
  return j;
}

Json system_json(const System& record) {
  Json j = Json::object();
  for (const std::int32_t n : protocol::kSettingNumbers) j[std::to_string(n)] = record.value[n];
  return j;
}

void add_verify(Json& record, Record kind, const std::vector<Mismatch>& mismatches) {
  record["verified"] = mismatches.empty();
  Json list = Json::array();
  for (const Mismatch& m : mismatches) {
    Json e = Json::object();
    e["field"] =
        kind == Record::kBatching ? std::string(kBatchingNames[m.field]) : std::to_string(m.field);
    e["sent"] = m.sent;
    e["received"] = m.received;
    list.push_back(std::move(e));
  }
  record["mismatches"] = std::move(list);
}

void add_failure(Json& j, Result result, const std::string& error) {
  j["result"] = result;
  j["error"] = error;
}

}  // namespace vx::indicator
