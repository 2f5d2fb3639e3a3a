#include "tools/vxctl/text.h"

#include <cmath>
#include <cstdio>

#include "platform/utf8.h"

namespace vxctl {

namespace {

const char* const kControlNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                       "BS",  "TAB", "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                       "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                       "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

}  // namespace

std::string to_utf8(const vx::AutoChar* s, std::uint32_t length) {
  std::string out(vx::utf16_to_utf8(s, length, nullptr, 0), '\0');
  if (!out.empty()) vx::utf16_to_utf8(s, length, out.data(), out.size() + 1);
  return out;
}

std::string take_autostr(vx::AutoStr s) {
  std::string text = to_utf8(s, vx::autostr_len(s));
  vx::autostr_free(s);
  return text;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32) {
      out += '<';
      out += kControlNames[u];
      out += '>';
    } else if (u == 0x7F) {
      out += "<DEL>";
    } else {
      out += c;
    }
  }
  return out;
}

std::string visible_trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return visible(text);
}

std::string wire_text(const vx::AutoChar* s, std::uint32_t length) {
  std::string out(length, '\0');
  out.resize(vx::utf16_to_wire(s, length, out.data(), out.size()));
  return out;
}

std::string visible_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<x%02X>", u);
      out += hex;
    } else {
      out += visible(std::string_view(&c, 1));
    }
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xC0 | (u >> 6));
      out += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  return out;
}

std::string iso8601_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const long long ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  long long days = ms / 86400000;
  long long in_day = ms % 86400000;
  if (in_day < 0) {
    in_day += 86400000;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian), free of the C library's
  // time zone and locale.
  const long long z = days + 719468;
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

std::string csv_field(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos && !text.empty() &&
      text.front() != ' ' && text.back() != ' ') {
    return std::string(text);
  }
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

double rounded(double x, int decimals) {
  double scale = 1;
  for (int d = 0; d < decimals; ++d) scale *= 10;
  return std::round(x * scale) / scale;
}

}  // namespace vxctl
