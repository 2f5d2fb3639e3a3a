// Frame formatting with arbitrary addresses, codes and record values: the frame keeps its
// length, starts with D, the address field and the code, carries the payload's text cut at
// L - 2 and ends in CR LF; the payload texts are the reference's. The buffer is exactly the
// exchange buffer's size on the heap, so a write past it stops ASan.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <memory>

#include "protocol/commands.h"
#include "reference.h"

namespace vp = vx::protocol;

namespace {

void check_frame(const char* buf, const ref::Cmd& c, std::int32_t id, const std::string& payload) {
  const std::string want = ref::frame(c, id, payload);
  const std::string got(buf, static_cast<std::size_t>(c.frame_len));
  REF_CHECK(got == want, std::string(c.code) + " id " + std::to_string(id) + ": " + got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const auto id = in.ConsumeIntegral<std::int32_t>();
  const auto code = in.ConsumeIntegral<std::int32_t>();
  std::int32_t wire[8];
  for (auto& v : wire) v = in.ConsumeIntegral<std::int32_t>();
  std::int32_t slots[vp::kSettingSlots] = {};
  for (int n : ref::kSettingNumbers) slots[n] = in.ConsumeIntegral<std::int32_t>();

  auto buf = std::make_unique<char[]>(vp::kBufSize);
  char* const payload = buf.get() + vp::kPayloadAt;

  // The payload-free commands.
  for (int c : {ref::KW, ref::KB, ref::KC, ref::KS, ref::KP, ref::KZ, ref::KT, ref::HT, ref::ST}) {
    std::memset(buf.get(), 0x55, vp::kBufSize);
    vp::begin_frame(buf.get(), id, vp::kCommands[c]);
    vp::end_frame(buf.get(), vp::kCommands[c]);
    check_frame(buf.get(), ref::kCmds[c], id, "");
  }

  struct Payload {
    int cmd;
    std::string text;
    int (*format)(char*, std::int32_t, const std::int32_t (&)[8],
                  const std::int32_t (&)[vp::kSettingSlots]);
  };
  const Payload payloads[] = {
      {ref::HE, ref::padded(code, 5),
       [](char* p, std::int32_t k, const std::int32_t(&)[8], const std::int32_t(&)[53]) {
         return vp::format_code_field(p, k);
       }},
      {ref::HA, ref::batching_payload(wire),
       [](char* p, std::int32_t, const std::int32_t(&w)[8], const std::int32_t(&)[53]) {
         return vp::format_batching(p, w);
       }},
      {ref::SF, ref::system_payload(slots),
       [](char* p, std::int32_t, const std::int32_t(&)[8], const std::int32_t(&s)[53]) {
         return vp::format_system(p, s);
       }},
  };
  for (const Payload& p : payloads) {
    std::memset(buf.get(), 0x55, vp::kBufSize);
    vp::begin_frame(buf.get(), id, vp::kCommands[p.cmd]);
    const int len = p.format(payload, code, wire, slots);
    REF_CHECK(len == static_cast<int>(p.text.size()), p.text);
    REF_CHECK(std::string(payload) == p.text, p.text);  // the whole text, zero-terminated
    vp::end_frame(buf.get(), vp::kCommands[p.cmd]);
    check_frame(buf.get(), ref::kCmds[p.cmd], id, p.text);
  }
  return 0;
}
