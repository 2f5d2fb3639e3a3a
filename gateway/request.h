// The requests on <indicator>/cmd, read from JSON and checked whole before anything reaches
// the line: a request that is no JSON, names no command we have, carries a value outside its
// field (by the core's rules) or is over 64 KB is answered with its cause, and nothing is sent.
// Then the run of a checked request on the indicator, and the reply's body: the object of
// `vxctl --json` for that command, with "result" and, on a failure, "error".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "indicator/indicator.h"
#include "indicator/json.h"

namespace vx::gateway {

using indicator::Json;

inline constexpr std::size_t kMaxRequest = 64 * 1024;

// The gateway's own outcomes of a request, beyond the indicator's: nothing was sent.
inline constexpr Result kBusy = -110;         // the line has kMaxQueuedJobs requests waiting
inline constexpr Result kExpired = -111;      // the requester's deadline passed before its turn
inline constexpr Result kNoIndicator = -112;  // the gateway serves no indicator of that id
inline constexpr Result kRetained = -113;     // a retained request: never acted on
// A capture that took nothing: the reading was out of range (overload, underload, no number),
// or the journal could not store the weighing (a full disk). A weight that did not settle is
// the indicator layer's kNotStable.
inline constexpr Result kOutOfRange = -114;
inline constexpr Result kNotStored = -115;

enum class Op : std::uint8_t {
  kWeight,
  kKey,
  kSelect,
  kBatchingGet,
  kBatchingSet,
  kSystemGet,
  kSystemSet,
  kCapture  // a weighing: run on the line's polls, never as an exchange of its own
};

struct Request {
  Op op = Op::kWeight;
  Json id;  // the request's own "id", echoed; null when it gave none
  const indicator::KeyRow* key = nullptr;
  std::int64_t code = 0;
  std::vector<indicator::Change> changes;
  bool verify = false;
};

// A refused request's reply: the body to send as it is.
struct Refusal {
  Json body;
};

// Reads payload; false with *refusal set when it is bad. target and address name the
// indicator in the words of a refusal.
bool parse_request(std::string_view payload, const serial::Target& target, std::int32_t address,
                   Request* out, Refusal* refusal);

// The reply of a request that cannot run: "result" and "error", with the id echoed.
Json failure_reply(const Json& id, Result result, const std::string& error);

// Runs request on ind; the reply's body, the id echoed.
Json run_request(indicator::Indicator& ind, const Request& request);

}  // namespace vx::gateway
