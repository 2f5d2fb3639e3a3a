// What every face writes as JSON, written one way: vxctl's --json output and vxd's messages
// are made of these objects. Keys keep the order they are set in.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "indicator/indicator.h"

namespace vx::indicator {

using Json = nlohmann::ordered_json;

// j on one line, text as it is and control characters escaped. Bytes that are not UTF-8 are
// written as U+FFFD: a reply's odd byte never stops the output.
std::string dump(const Json& j);

// {"weight", "value", "unit", "sign", "flags": {"zero": 0|1, ...}}. "value" is the number the
// display shows as JSON writes it (12.50 is 12.5; a display without a point gives an integer);
// "weight" keeps the display's own digits. A text without a number: value, unit and sign null.
Json reading_json(const Reading& reading);

// The record's fields by name, in the order of the wire: "code" ... "under"; "1" ... "52".
Json batching_json(const Batching& record);
Json system_json(const System& record);
// The same by the record's type, for code that serves both.
Json record_json(const Batching& record);
Json record_json(const System& record);

// After a change that was read back: "verified" and "mismatches", [{"field", "sent",
// "received"}], none when it read back the same.
void add_verify(Json& record, Record kind, const std::vector<Mismatch>& mismatches);

// A record's "time": ISO 8601 in UTC with milliseconds, "2026-12-25T10:11:00.123Z", free of
// the C library's time zone and locale.
std::string iso_time(std::chrono::system_clock::time_point t);

// A failure's "result" (the code) and "error" (the describer's line), added to j.
void add_failure(Json& j, Result result, const std::string& error);

}  // namespace vx::indicator
