/*
 * Turns a JSON payload into a checked Request, and runs such a Request on an indicator to make the
 * reply's body. parse_request finds the command in kOps, refuses fields that command does not
 * take, then checks the values command by command, with Checker writing the refusal at the first
 * fault. run_request relies on those checks and goes straight to the indicator; the get and set
 * commands share run_record. Both paths echo the request's id when there is one, so the sender can
 * match the reply.
 */
#include "gateway/request.h"

#include <limits>

#include "connection/result_codes.h"
#include "gateway/state.h"

namespace vx::gateway {

namespace {

struct OpRow {
  const char* word;
  Op op;
  // The fields it takes beside "cmd" and "id"; any other is refused, as a typo would be.
  const char* fields[2];
};
// parse_request looks commands up here, and the refusals list their words and fields from here
// too. A new command needs a row, a case in run_request, and one in parse_request if it has fields
// to check. Fields a row leaves out are null pointers, which the loops over them skip.
const OpRow kOps[] = {
    {"weight", Op::kWeight, {}},
    {"key", Op::kKey, {"key"}},
    {"select", Op::kSelect, {"code"}},
    {"batching get", Op::kBatchingGet, {}},
    {"batching set", Op::kBatchingSet, {"values", "verify"}},
    {"system get", Op::kSystemGet, {}},
    {"system set", Op::kSystemSet, {"values", "verify"}},
    {"capture", Op::kCapture, {}},
};

// For "batching set" this gives "cmd, id, values, verify".
std::string field_words(const OpRow& row) {
  std::string s = "cmd, id";
  for (const char* f : row.fields) {
    if (f != nullptr) s += ", " + std::string(f);
  }
  return s;
}

// The first field of request that row does not take; empty when there is none.
std::string unknown_field(const Json& request, const OpRow& row) {
  // A {"cmd":"weight","verify":true} returns "verify": the row for weight has two null fields, so
  // only cmd and id are known.
  for (const auto& [name, value] : request.items()) {
    bool known = name == "cmd" || name == "id";
    for (const char* f : row.fields) known = known || (f != nullptr && name == f);
    if (!known) return name;
  }
  return "";
}

std::string op_words() {
  std::string s;
  for (const OpRow& r : kOps) s += (s.empty() ? "" : ", ") + std::string(r.word);
  return s;
}

std::string key_words() {
  std::string s;
  for (const indicator::KeyRow& k : indicator::kKeys) {
    s += (s.empty() ? "" : ", ") + std::string(k.word);
  }
  return s;
}

std::string batching_words() {
  std::string s;
  for (const char* n : indicator::kBatchingNames) s += (s.empty() ? "" : ", ") + std::string(n);
  return s;
}

// A whole number from JSON; false for a fraction, a string or one beyond 64 bits.
bool whole(const Json& v, std::int64_t* out) {
  if (v.is_number_integer()) {
    *out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) {
      return false;
    }
    *out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return true;
  }
  return false;
}

// Carries what a refusal needs through the checks of one request. It holds references and a
// pointer to parse_request's arguments, so it must not outlive that call. Its checks return false
// once the refusal is written, which lets a caller pass the false straight on.
class Checker {
 public:
  Checker(const serial::Target& target, std::int32_t address, Refusal* refusal)
      : m_target(target), m_address(address), m_refusal(refusal) {}

  bool refuse(const Json& id, Result result, const std::string& error) {
    m_refusal->body = failure_reply(id, result, error);
    return false;
  }

  // The layer's check of a value, refused in the layer's words.
  bool checked(const Json& id, const indicator::Failure& failure) {
    if (failure.result == kOk) return true;
    return refuse(id, failure.result, indicator::describe(failure, m_target, m_address));
  }

  // Reads "values" into out->changes and the optional "verify" into out->verify. Batching fields
  // are given by name and system settings by number, so {"4":10} as system values becomes the
  // change (4, 10). A refusal midway leaves the earlier changes in *out; parse_request then throws
  // that Request away.
  bool changes(const Json& id, const Json& request, bool batching, Request* out) {
    const auto values = request.find("values");
    if (values == request.end() || !values->is_object() || values->empty()) {
      return refuse(id, indicator::kBadArgument,
                    std::string("\"values\" is an object of the fields to change, as in ") +
                        (batching ? "{\"final\":600}" : "{\"4\":10}"));
    }
    for (const auto& [name, v] : values->items()) {
      std::int64_t value = 0;
      if (!whole(v, &value)) {
        return refuse(id, indicator::kBadArgument,
                      "the value of \"" + name + "\" is a whole number, not " + v.dump());
      }
      // The field by its name; -1 for none.
      int field = -1;
      if (batching) {
        field = indicator::batching_index(name);
        if (field < 0) {
          return refuse(
              id, indicator::kBadArgument,
              "\"" + name + "\" is no batching field; the fields are " + batching_words());
        }
      } else {
        // JSON keys are strings, so a setting's number has to be parsed. used tells how much stoi
        // read: for "4x" it is 1 of 2 characters, and the field becomes -1. When stoi throws, on
        // "abc" or a number too big for an int, field still holds its -1.
        std::size_t used = 0;
        try {
          field = std::stoi(name, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        if (used != name.size() || field < 0) field = -1;
      }
      const indicator::Record kind =
          batching ? indicator::Record::kBatching : indicator::Record::kSystem;
      // Each change is checked alone, so the refusal is about the one field at fault.
      const indicator::Failure failure = indicator::check_changes(kind, {{field, value}});
      // Answered here and not through checked, because only here is the name as the sender wrote
      // it still known; field may be just -1.
      if (failure.result == kNoSuchSetting) {
        return refuse(id, kNoSuchSetting,
                      "\"" + name + "\" is no system setting number; the numbers are " +
                          indicator::setting_numbers_words());
      }
      if (!checked(id, failure)) return false;
      out->changes.emplace_back(field, value);
    }
    // Optional: without it verify keeps the false it has in Request.
    if (const auto verify = request.find("verify"); verify != request.end()) {
      if (!verify->is_boolean()) {
        return refuse(id, indicator::kBadArgument, "\"verify\" is true or false");
      }
      out->verify = verify->get<bool>();
    }
    return true;
  }

 private:
  const serial::Target& m_target;
  std::int32_t m_address;
  Refusal* m_refusal;
};

Json with_result(Json body, const Json& id, Result result) {
  body["result"] = result;
  if (!id.is_null()) body["id"] = id;
  return body;
}

// The record sent, with the verify's outcome when it was asked for.
Json record_changes_json(const Request& request, indicator::Record kind, Json sent_record,
                         const indicator::Failure* mismatch) {
  // A verify that found no difference is reported too, with an empty list; without a verify the
  // record goes out with nothing added.
  if (request.verify) {
    indicator::add_verify(
        sent_record, kind,
        mismatch != nullptr ? mismatch->mismatches : std::vector<indicator::Mismatch>());
  }
  return sent_record;
}

// The cause comes from ind.describe(), so this has to be called before anything else is run on
// ind. body may already hold what the reply shows besides the failure.
Json failed_reply(indicator::Indicator& ind, const Request& request, Result r,
                  Json body = Json::object()) {
  indicator::add_failure(body, r, ind.describe());
  if (!request.id.is_null()) body["id"] = request.id;
  return body;
}

// get: the record read. set: read first on every request (one handle serves every address of
// its line), the changes applied and written, with verify read back and compared.
template <typename Rec>
Json run_record(indicator::Indicator& ind, const Request& request,
                const indicator::RecordKind<Rec>& kind, bool set) {
  Rec record;
  // A failed read ends a set as well, before anything is written.
  if (const Result r = (ind.*kind.read)(&record); r != kOk) return failed_reply(ind, request, r);
  if (!set) return with_result(indicator::record_json(record), request.id, kOk);
  const Result r = (ind.*kind.write)(request.changes, request.verify, &record);
  // A mismatch comes after the write, so its reply carries the record and the differing fields
  // from last_failure() beside the error. Other failures, below, are answered without a record.
  if (r == indicator::kMismatch) {
    return failed_reply(ind, request, r,
                        record_changes_json(request, kind.kind, indicator::record_json(record),
                                            &ind.last_failure()));
  }
  if (r != kOk) return failed_reply(ind, request, r);
  return with_result(
      record_changes_json(request, kind.kind, indicator::record_json(record), nullptr), request.id,
      kOk);
}

}  // namespace

Json failure_reply(const Json& id, Result result, const std::string& error) {
  Json j = Json::object();
  indicator::add_failure(j, result, error);
  if (!id.is_null()) j["id"] = id;
  return j;
}

bool parse_request(std::string_view payload, const serial::Target& target, std::int32_t address,
                   Request* out, Refusal* refusal) {
  Checker c(target, address, refusal);
  const Json none;
  // Checked before parsing, so an oversized payload costs no parse. No id is known yet, and the
  // reply goes without one.
  if (payload.size() > kMaxRequest) {
    return c.refuse(none, indicator::kBadArgument,
                    "the request has " + std::to_string(payload.size()) +
                        " bytes; a request is at most " + std::to_string(kMaxRequest));
  }
  // The false turns exceptions off: bad JSON comes back as a discarded value, tested next.
  const Json request = Json::parse(payload, nullptr, false);
  if (request.is_discarded()) {
    return c.refuse(none, indicator::kBadArgument,
                    "the request is not JSON; send an object such as {\"cmd\":\"weight\"}");
  }
  if (!request.is_object()) {
    return c.refuse(none, indicator::kBadArgument,
                    "the request is a JSON object such as {\"cmd\":\"weight\"}, not " +
                        std::string(request.type_name()));
  }
  // Filled locally and moved to *out at the very end, so a refusal leaves the caller's Request as
  // it was.
  Request r;
  // Taken before the command is looked at, so that the refusals from here on can echo it. It may
  // be of any JSON type, as it is only copied back.
  if (const auto id = request.find("id"); id != request.end()) r.id = *id;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    return c.refuse(r.id, indicator::kBadArgument,
                    "the request names its command in \"cmd\": one of " + op_words());
  }
  const std::string word = cmd->get<std::string>();
  const OpRow* row = nullptr;
  for (const OpRow& o : kOps) {
    if (word == o.word) row = &o;
  }
  if (row == nullptr) {
    return c.refuse(r.id, indicator::kBadArgument,
                    "\"" + word + "\" is no command; the commands are " + op_words());
  }
  // Comes before the checks of the values, so a misspelt "verfy" is refused rather than ignored,
  // which would write without the verify asked for.
  if (const std::string field = unknown_field(request, *row); !field.empty()) {
    return c.refuse(r.id, indicator::kBadArgument,
                    "unknown field \"" + field + "\" in a \"" + word +
                        "\" request; its fields are " + field_words(*row));
  }
  r.op = row->op;
  switch (r.op) {
    case Op::kKey: {
      const auto key = request.find("key");
      // A missing key, one that is not a string and an unknown word all end as null and share one
      // refusal; it quotes the value when there was one, as in ", not 5".
      r.key = key != request.end() && key->is_string()
                  ? indicator::key_by_word(key->get<std::string>())
                  : nullptr;
      if (r.key == nullptr) {
        return c.refuse(r.id, indicator::kBadArgument,
                        "\"key\" is one of " + key_words() +
                            (key != request.end() ? ", not " + key->dump() : std::string()));
      }
      break;
    }
    case Op::kSelect: {
      const auto code = request.find("code");
      if (code == request.end() || !whole(*code, &r.code)) {
        return c.refuse(r.id, indicator::kBadArgument,
                        "\"code\" is the batching code to select, a whole number");
      }
      if (!c.checked(r.id, indicator::check_select(r.code))) return false;
      break;
    }
    case Op::kBatchingSet:
      if (!c.changes(r.id, request, true, &r)) return false;
      break;
    case Op::kSystemSet:
      if (!c.changes(r.id, request, false, &r)) return false;
      break;
    // The remaining commands take no fields, and unknown_field has already refused any extra ones.
    default:
      break;
  }
  *out = std::move(r);
  return true;
}

// Expects a Request from parse_request: for kKey the key pointer is followed without a test.
Json run_request(indicator::Indicator& ind, const Request& request) {
  const auto failed = [&](Result r) { return failed_reply(ind, request, r); };
  Result r = kOk;
  switch (request.op) {
    case Op::kWeight: {
      indicator::Reading reading;
      if ((r = ind.read_weight(&reading)) != kOk) return failed(r);
      return with_result(indicator::reading_json(reading), request.id, kOk);
    }
    case Op::kKey: {
      if ((r = ind.press(request.key->key)) != kOk) return failed(r);
      Json j;
      j["key"] = request.key->word;
      return with_result(j, request.id, kOk);
    }
    case Op::kSelect: {
      if ((r = ind.select(request.code)) != kOk) return failed(r);
      Json j;
      j["selected"] = request.code;
      return with_result(j, request.id, kOk);
    }
    case Op::kBatchingGet:
      return run_record(ind, request, indicator::kBatchingRecord, false);
    case Op::kSystemGet:
      return run_record(ind, request, indicator::kSystemRecord, false);
    case Op::kBatchingSet:
      return run_record(ind, request, indicator::kBatchingRecord, true);
    case Op::kSystemSet:
      return run_record(ind, request, indicator::kSystemRecord, true);
    case Op::kCapture:
      break;  // the worker takes it from the polls
  }
  // Reached by kCapture alone, as the other cases return; nothing has been sent for it.
  return failed(indicator::kBadArgument);
}

}  // namespace vx::gateway
