// Requests as consumers send them: the bad ones refused with their cause before the line, the
// good ones run on an indicator simulated on a pty, their replies in vxctl's vocabulary.
#include "gateway/request.h"

#include <gtest/gtest.h>

#include <string>

#include "connection/result_codes.h"
#include "tools/sim/indicator_sim.h"

namespace vx::gateway {
namespace {

// Only parse_request gets this target; no test here opens an Indicator on it. The tests on the
// simulated line resolve the simulator's own path instead.
const serial::Target kTarget = serial::resolve_name("/dev/ttyS0");

// One refused payload and what its refusal must hold. The field says is a part of the error text,
// not the whole of it, and id_echoed tells whether the refusal's body has an "id". It is true just
// in the rows whose payload carries one.
struct Bad {
  const char* name;
  std::string payload;
  Result result;
  const char* says;
  bool id_echoed;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name with a
// failure, in place of the raw bytes of the struct.
void PrintTo(const Bad& b, std::ostream* os) {
  *os << b.name;
}

// Several rows sit just past a limit or would pass under a careless conversion. 100000 is one
// above the field's 99999. "4294967300" is 2^32 + 4, so cut to 32 bits it would become the valid
// setting 4, and "-4" would do the same if its sign were lost. The last row also has an unknown
// field, "pad", yet must be refused for its size: kMaxRequest bytes of padding plus the JSON
// around them always exceed the limit.
const Bad kBad[] = {
    {"not JSON", "{\"cmd\":", indicator::kBadArgument, "not JSON", false},
    {"an array", "[1,2]", indicator::kBadArgument, "a JSON object", false},
    {"no cmd", R"({"id":1})", indicator::kBadArgument, "names its command in \"cmd\"", true},
    {"unknown cmd", R"({"cmd":"explode","id":"x"})", indicator::kBadArgument,
     "\"explode\" is no command; the commands are weight, key, select", true},
    {"unknown key", R"({"cmd":"key","key":"zero","id":2})", indicator::kBadArgument,
     "\"key\" is one of null, tare, print-batching, print-result, start, end, not \"zero\"", true},
    {"key missing", R"({"cmd":"key"})", indicator::kBadArgument, "\"key\" is one of", false},
    {"select code a string", R"({"cmd":"select","code":"3"})", indicator::kBadArgument,
     "\"code\" is the batching code", false},
    {"select code too large", R"({"cmd":"select","code":100000})", indicator::kBadArgument,
     "100000 does not fit its field: -9999..99999; nothing was sent", false},
    {"batching value too large", R"({"cmd":"batching set","values":{"final":100000}})",
     indicator::kBadArgument, "final=100000 does not fit its field: -9999..99999", false},
    {"batching field unknown", R"({"cmd":"batching set","values":{"finale":1}})",
     indicator::kBadArgument, "\"finale\" is no batching field; the fields are code, zeroband",
     false},
    {"batching value fraction", R"({"cmd":"batching set","values":{"final":1.5}})",
     indicator::kBadArgument, "a whole number, not 1.5", false},
    {"batching without values", R"({"cmd":"batching set"})", indicator::kBadArgument,
     "\"values\" is an object", false},
    {"verify not a boolean", R"({"cmd":"batching set","values":{"final":1},"verify":"yes"})",
     indicator::kBadArgument, "\"verify\" is true or false", false},
    {"no such setting", R"({"cmd":"system set","values":{"11":1}})", kNoSuchSetting,
     "\"11\" is no system setting number; the numbers are 1..10, 18..24, 40..43 and 50..52", false},
    {"setting 0", R"({"cmd":"system set","values":{"0":1}})", kNoSuchSetting,
     "\"0\" is no system setting number", false},
    {"setting number negative", R"({"cmd":"system set","values":{"-4":1}})", kNoSuchSetting,
     "\"-4\" is no system setting number", false},
    {"setting number beyond 32 bits", R"({"cmd":"system set","values":{"4294967300":1}})",
     kNoSuchSetting, "\"4294967300\" is no system setting number", false},
    {"setting not a number", R"({"cmd":"system set","values":{"four":1}})", kNoSuchSetting,
     "no system setting number", false},
    {"one-character setting 10", R"({"cmd":"system set","values":{"1":10}})",
     indicator::kBadArgument, "system setting 1=10 does not fit its field of 1 character: 0..9",
     false},
    {"two-character setting 100", R"({"cmd":"system set","values":{"4":100}})",
     indicator::kBadArgument, "system setting 4=100 does not fit its field of 2 characters: -9..99",
     false},
    {"a misspelt field", R"({"cmd":"key","key":"tare","kee":"null","id":3})",
     indicator::kBadArgument,
     "unknown field \"kee\" in a \"key\" request; its fields are cmd, id, key", true},
    {"a field of another command", R"({"cmd":"weight","code":3})", indicator::kBadArgument,
     "unknown field \"code\" in a \"weight\" request; its fields are cmd, id", false},
    {"verify on a get", R"({"cmd":"system get","verify":true})", indicator::kBadArgument,
     "unknown field \"verify\" in a \"system get\" request", false},
    {"over 64 KB", "{\"cmd\":\"weight\",\"pad\":\"" + std::string(kMaxRequest, 'x') + "\"}",
     indicator::kBadArgument, "a request is at most 65536", false},
};

class BadRequest : public ::testing::TestWithParam<Bad> {};

TEST_P(BadRequest, RefusedWithItsCause) {
  const Bad& b = GetParam();
  Request r;
  Refusal refusal;
  // ASSERT, since the checks below read the refusal, which has a meaning only when the parse has
  // failed.
  ASSERT_FALSE(parse_request(b.payload, kTarget, 1, &r, &refusal));
  EXPECT_EQ(refusal.body["result"], b.result) << refusal.body.dump();
  // The default "" turns a refusal without an "error" into a failed search below, where the row's
  // text is missing.
  const std::string error = refusal.body.value("error", "");
  EXPECT_NE(error.find(b.says), std::string::npos) << error;
  EXPECT_EQ(refusal.body.contains("id"), b.id_echoed) << refusal.body.dump();
}

// No name generator is given, so the instances are numbered: the rows' names contain spaces, which
// GoogleTest does not accept in a test name.
INSTANTIATE_TEST_SUITE_P(Table, BadRequest, ::testing::ValuesIn(kBad));

// One Request serves all three parses, so the test also shows whether a value from an earlier
// payload lingers in a later one.
TEST(Request, GoodRequestsRead) {
  Request r;
  Refusal refusal;
  ASSERT_TRUE(
      parse_request(R"({"cmd":"system set","values":{"4":10,"1":2},"verify":true,"id":[1]})",
                    kTarget, 1, &r, &refusal));
  EXPECT_EQ(r.op, Op::kSystemSet);
  // The changes keep the payload's order, 4 before 1, and are not sorted by setting number.
  EXPECT_EQ(r.changes, (std::vector<indicator::Change>{{4, 10}, {1, 2}}));
  EXPECT_TRUE(r.verify);
  // An id need not be a string or a number: an array comes back as it was sent.
  EXPECT_EQ(r.id, Json::array({1}));
  ASSERT_TRUE(parse_request(R"({"cmd":"key","key":"print-result"})", kTarget, 1, &r, &refusal));
  EXPECT_EQ(r.key->key, indicator::Key::kPrintResult);
  // This payload has no id, so the [1] of the parse before must be gone.
  EXPECT_TRUE(r.id.is_null());
  // -9999 is the lowest code the field holds, so the limit itself is accepted.
  ASSERT_TRUE(parse_request(R"({"cmd":"select","code":-9999})", kTarget, 1, &r, &refusal));
  EXPECT_EQ(r.code, -9999);
}

// Each command on a simulated indicator: the reply is vxctl's object for it.
class OnTheLine : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test's body from running, so no command is tried on a line that
  // did not open.
  void SetUp() override {
    vxsim::load_demo_records(sim);
    ASSERT_EQ(ind.open(serial::resolve_name(sim.slave_path()), 9600, 1), 0) << ind.describe();
  }
  // Takes a payload through both steps, parse and run, and returns the reply. The check is an
  // EXPECT because ASSERT needs a function returning void; a refused payload is reported as a
  // failure, but run_request is still called.
  Json run(const std::string& payload) {
    Request r;
    Refusal refusal;
    EXPECT_TRUE(parse_request(payload, ind.target(), 1, &r, &refusal)) << refusal.body.dump();
    return run_request(ind, r);
  }
  // Declared before ind and so destroyed after it: the simulated line outlives the indicator that
  // has it open.
  vxsim::IndicatorSim sim;
  indicator::Indicator ind;
};

// The order of the steps matters, since the simulator keeps its state between them: the code
// selected here is the one that the batching commands after it report. Replies are compared as
// dumped text, so the order of their fields is checked too.
TEST_F(OnTheLine, EveryCommand) {
  EXPECT_EQ(run(R"({"cmd":"weight","id":"w"})").dump(),
            R"({"weight":"D01KW  ;   +12.50 kg\r\n","value":12.5,"unit":"kg","sign":"+",)"
            R"("flags":{"zero":0,"tare":0,"gross":1,"hold":0,"low":0,"high":0,"stable":1},)"
            R"("result":0,"id":"w"})");
  EXPECT_EQ(run(R"({"cmd":"key","key":"tare"})").dump(), R"({"key":"tare","result":0})");
  EXPECT_EQ(sim.frames().back(), "D01KT\r\n");
  EXPECT_EQ(run(R"({"cmd":"select","code":3})").dump(), R"({"selected":3,"result":0})");
  EXPECT_EQ(run(R"({"cmd":"batching get"})").dump(),
            R"({"code":3,"zeroband":5,"optional":0,"preliminary":450,"final":500,"fall":20,)"
            R"("over":5,"under":5,"result":0})");
  // Only "final" is sent, yet the reply shows the whole record, with the other fields as the get
  // before returned them.
  EXPECT_EQ(run(R"({"cmd":"batching set","values":{"final":600},"verify":true})").dump(),
            R"({"code":3,"zeroband":5,"optional":0,"preliminary":450,"final":600,"fall":20,)"
            R"("over":5,"under":5,"verified":true,"mismatches":[],"result":0})");
  // Index 4 is "final", counting from code at 0 in the order of the reply. Asking the simulator
  // shows that the value arrived, whatever the reply says.
  EXPECT_EQ(sim.batching()[4], 600);
  const Json system = run(R"({"cmd":"system get"})");
  EXPECT_EQ(system["4"], 10);
  // The numbers 1..10, 18..24, 40..43 and 50..52 make 10 + 7 + 4 + 3 = 24 settings; "result" is
  // the 25th entry.
  EXPECT_EQ(system.size(), 25u) << "24 settings and the result";
  const Json set = run(R"({"cmd":"system set","values":{"4":12},"verify":true})");
  EXPECT_EQ(set["4"], 12);
  EXPECT_EQ(set["verified"], true);
  EXPECT_EQ(sim.system_setting(4), 12);
}

TEST_F(OnTheLine, FailuresCarryTheCoresWords) {
  // The fault stays on for every HT, so a repeated attempt would get no answer either.
  sim.set_fault("HT", vxsim::Fault::no_reply().always());
  const Json j = run(R"({"cmd":"batching get","id":5})");
  EXPECT_EQ(j["result"], kBadReply);
  EXPECT_EQ(j["id"], 5);
  EXPECT_NE(j["error"].get<std::string>().find("UploadBatchingSettings"), std::string::npos)
      << j.dump();
  sim.clear_faults();
  // A field that reads back otherwise: the mismatch, in vxctl's shape.
  sim.set_fault(
      "HT", vxsim::Fault::raw("D01HT00001,00005,00000,00450,00999,00020,00005,00005\r\n").always());
  const Json m = run(R"({"cmd":"batching set","values":{"final":700},"verify":true})");
  EXPECT_EQ(m["result"], indicator::kMismatch) << m.dump();
  EXPECT_EQ(m["verified"], false);
  // The canned record differs from what was sent in "final" alone, 999 against 700, so one entry
  // is expected. The ASSERT also guards the index 0 below.
  ASSERT_EQ(m["mismatches"].size(), 1u) << m.dump();
  EXPECT_EQ(m["mismatches"][0].dump(), R"({"field":"final","sent":700,"received":999})");
}

}  // namespace
}  // namespace vx::gateway
