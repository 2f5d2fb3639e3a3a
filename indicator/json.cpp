/*
 * Turns readings, records, verify results and failures into JSON values, and a time point into UTC
 * text. The builders return a new object, while add_verify and add_failure put their members into
 * one the caller already has. dump then makes the text. Batching and system records share one
 * template, driven by their RecordKind tables.
 */
#include "indicator/json.h"

#include <cmath>
#include <cstdio>

namespace vx::indicator {

std::string dump(const Json& j) {
  // Indent -1 keeps the output on one line. With replace, invalid UTF-8 in a string becomes
  // U+FFFD, where the default handler would throw.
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
    // An overload shows no number but still the unit: "   OL    kg".
    j["unit"] = r.value.unit[0] != '\0' ? Json(r.value.unit) : Json(nullptr);
    j["sign"] = nullptr;
  }
  Json flags = Json::object();
  for (int i = 0; i < kFlagCount; ++i) flags[kFlagNames[i]] = r.flags[i] ? 1 : 0;
  j["flags"] = std::move(flags);
  return j;
}

namespace {

template <typename Rec>
Json fields_json(const RecordKind<Rec>& kind, const Rec& record) {
  Json j = Json::object();
  for (int i = 0; i < kind.field_count; ++i) {
    // The same number names the field and indexes value, so slots that are no setting never
    // appear.
    j[field_name(kind.kind, kind.fields[i])] = record.value[kind.fields[i]];
  }
  return j;
}

}  // namespace

Json batching_json(const Batching& record) {
  return fields_json(kBatchingRecord, record);
}

Json system_json(const System& record) {
  return fields_json(kSystemRecord, record);
}

Json record_json(const Batching& record) {
  return batching_json(record);
}

Json record_json(const System& record) {
  return system_json(record);
}

void add_verify(Json& record, Record kind, const std::vector<Mismatch>& mismatches) {
  // An empty list reads as verified, so call this only after a read-back has been compared.
  record["verified"] = mismatches.empty();
  Json list = Json::array();
  for (const Mismatch& m : mismatches) {
    Json e = Json::object();
    e["field"] = field_name(kind, m.field);
    e["sent"] = m.sent;
    e["received"] = m.received;
    list.push_back(std::move(e));
  }
  record["mismatches"] = std::move(list);
}

std::string iso_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long days = ms / 86400000;
  long long in_day = ms % 86400000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ms gives day -1 and
  // 86399999, printed as 1969-12-31T23:59:59.999Z.
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian), free of the C library's
  // time zone and locale.
  const long long z = days + 719468;
  // Eras are 400 years of 146097 days, with years starting on 1 March so that the leap day comes
  // last. Day 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10: 1 January, hence the
  // added year, 1970.
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[128];  // room for any year the format can print
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month,
                day, in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
  return buf;
}

void add_failure(Json& j, Result result, const std::string& error) {
  j["result"] = result;
  j["error"] = error;
}

}  // namespace vx::indicator
