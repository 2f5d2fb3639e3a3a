// The two upload parses against the C library's sscanf with the same formats, which follows
// the standard rules of formatted input: the same values stored, the same count, untouched
// values kept, and every parsed value within what its width allows. The weight field's parse
// against strtod (in the C locale) on the field with its spaces taken out.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/commands.h"
#include "protocol/weight_text.h"
#include "reference.h"

namespace vp = vx::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The text as it lies after the reply's header: up to the first zero byte.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* t = text.c_str();

  // Distinct starting values show which fields a parse wrote.
  std::int32_t want[8];
  std::int32_t got[8];
  std::int32_t* const fields[8] = {&got[0], &got[1], &got[2], &got[3],
                                   &got[4], &got[5], &got[6], &got[7]};
  for (int i = 0; i < 8; ++i) want[i] = got[i] = 0x5A5A0000 + i;
  const int n = vp::parse_batching(t, fields);
  const int want_n = ref::scan_batching(t, want);
  REF_CHECK(n == want_n, "batching count " + std::to_string(n) + " " + text);
  for (int i = 0; i < 8; ++i) {
    REF_CHECK(got[i] == want[i], "batching value " + std::to_string(i) + " " + text);
    if (i < n) REF_CHECK(got[i] >= -9999 && got[i] <= 99999, text);
  }

  std::int32_t want_s[vp::kSettingSlots];
  std::int32_t got_s[vp::kSettingSlots];
  for (int i = 0; i < vp::kSettingSlots; ++i) want_s[i] = got_s[i] = 0x3C3C0000 + i;
  const int m = vp::parse_system(t, got_s);
  const int want_m = ref::scan_system(t, want_s);
  REF_CHECK(m == want_m, "system count " + std::to_string(m) + " " + text);
  for (int i = 0; i < vp::kSettingSlots; ++i)
    REF_CHECK(got_s[i] == want_s[i], "setting " + std::to_string(i) + " " + text);
  for (int i = 0; i < m; ++i) {
    const std::int32_t v = got_s[ref::kSettingNumbers[i]];
    if (ref::kSettingWidths[i] == 1)
      REF_CHECK(v >= 0 && v <= 9, text);
    else
      REF_CHECK(v >= -9 && v <= 99, text);
  }
  // The input as a weight field inside a well-formed reply, and as a whole reply.
  for (const std::string& reply :
       {"D01KW  ; " + text.substr(0, 11) + "\r\n", std::string(text.c_str())}) {
    vp::WeightValue v;
    if (!vp::parse_weight(reply, &v)) continue;
    REF_CHECK(reply.size() == 22, "a value from a reply of " + std::to_string(reply.size()));
    std::string bare;  // the field without its spaces: sign, number, unit
    for (const char c : reply.substr(9, 11)) {
      if (c != ' ') bare += c;
    }
    const std::string sign = v.sign != 0 ? std::string(1, v.sign) : "";
    REF_CHECK(bare.size() > sign.size() + std::strlen(v.unit), "field " + reply);
    REF_CHECK(bare.compare(bare.size() - std::strlen(v.unit), std::string::npos, v.unit) == 0,
              "unit " + reply);
    const std::string digits =
        bare.substr(sign.size(), bare.size() - sign.size() - std::strlen(v.unit));
    const double want_value = std::strtod((sign + digits).c_str(), nullptr);
    REF_CHECK(std::fabs(v.value - want_value) <= 1e-9 * (1 + std::fabs(want_value)),
              "value " + reply);
    REF_CHECK(std::strtod(v.number, nullptr) == std::fabs(want_value) || v.value == 0,
              "number " + reply);
    REF_CHECK(v.number[0] != '0' || v.number[1] == '\0' || v.number[1] == '.',
              "a leading zero in " + std::string(v.number));
  }
  return 0;
}
