// The exchange fed arbitrary replies: the input is a script of operations (the twelve
// commands, property writes, port open/close and write/read failures) and the reply bursts the
// scripted port hands back. After every operation the object's visible state is compared with
// a model kept from the protocol's rules: the result code, the frame written and the write
// log, the read log (the accepted reply, or empty), the status flags (0 or 1, from byte 7 of
// the read log), the weight string, the address and both records, which only a successful
// upload may change.
//
// Script: one byte selects the operation (modulo 17), then its arguments:
//   0..11  command KW KB KC KS KP KZ KT HE HA HT SF ST; HE first takes its code (4 bytes);
//          then a byte whose low two bits give 0..3 reply bursts, each a length byte and
//          that many bytes, queued behind what earlier commands left unread
//   12     ID write (4 bytes)        13  system setting write: number (1 byte, signed), value (4)
//   14     batching write: field (1 byte), value (4 bytes, 8 for bt_under)
//   15     port: Close, Open, toggle failing writes, toggle failing reads (1 byte)
//   16     WeightStr write
#include <cstring>
#include <string>
#include <vector>

#include "connection/cvx.h"
#include "connection/result_codes.h"
#include "reference.h"
#include "scripted_port.h"

namespace {

std::vector<vx::Long> g_waits;

struct Script {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint64_t bits(int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{byte()} << (8 * i);
    return v;
  }
  std::int32_t i32() { return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits(4))); }
  std::int64_t i64() { return static_cast<std::int64_t>(bits(8)); }
  std::string bytes(std::size_t k) {
    k = k < n ? k : n;
    std::string s(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return s;
  }
};

// The text of an automation string against wire bytes up to their first zero: 0x01..0x7F
// and 0xA0..0xFF keep their codes, the 0x80..0x9F row becomes some character above 0x7F.
bool same_text(vx::AutoStr s, const std::string& bytes) {
  const std::string text = bytes.substr(0, bytes.find('\0'));
  bool same = vx::autostr_len(s) == text.size();
  for (std::size_t i = 0; same && i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    same = (b >= 0x80 && b < 0xA0) ? s[i] > 0x7F : s[i] == b;
  }
  vx::autostr_free(s);
  return same;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    char hex[8];
    std::snprintf(hex, sizeof hex, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02x", c);
    out += hex;
  }
  return out;
}

struct Model {
  std::int32_t id = 1;
  std::int32_t wire[8] = {};  // code, zeroband, optional, preliminary, final, fall, over, under
  std::int32_t slots[53] = {};
  std::string weight = "No data.";
  unsigned char status = 0;  // byte 7 of the read log; the logs start zero-filled
  std::string write_log;
  std::string read_log;
};

using Getter = vx::Result (CVX::*)(vx::Long*);
// The seven 32-bit batching getters by wire position (bt_under, at 7, is 64 bits).
const Getter kWireGetters[7] = {
    &CVX::get_bt_code,  &CVX::get_bt_zeroband, &CVX::get_bt_optional, &CVX::get_bt_preliminary,
    &CVX::get_bt_final, &CVX::get_bt_fall,     &CVX::get_bt_over};
using Setter = vx::Result (CVX::*)(vx::Long);
const Setter kWireSetters[7] = {
    &CVX::put_bt_code,  &CVX::put_bt_zeroband, &CVX::put_bt_optional, &CVX::put_bt_preliminary,
    &CVX::put_bt_final, &CVX::put_bt_fall,     &CVX::put_bt_over};
const Getter kFlags[7] = {&CVX::get_IsZero, &CVX::get_IsTare, &CVX::get_IsGross, &CVX::get_IsHold,
                          &CVX::get_IsLow,  &CVX::get_IsHigh, &CVX::get_IsStable};

void check_state(CVX& vx, const Model& m, const char* after) {
  const std::string where = std::string("after ") + after;
  vx::Long id = -7;
  REF_CHECK(vx.get_ID(&id) == vx::kOk && id == m.id, where);
  for (int i = 0; i < 7; ++i) {
    vx::Long v = -7;
    REF_CHECK((vx.*kWireGetters[i])(&v) == vx::kOk && v == m.wire[i],
              where + ": batching value " + std::to_string(i));
  }
  vx::LongLong under = -7;
  REF_CHECK(vx.get_bt_under(&under) == vx::kOk && under == m.wire[7], where + ": bt_under");
  for (int n : ref::kSettingNumbers) {
    vx::Long v = -7;
    REF_CHECK(vx.get_SystemSettings(n, &v) == vx::kOk && v == m.slots[n],
              where + ": setting " + std::to_string(n));
  }
  for (int bit = 0; bit < 7; ++bit) {
    vx::Long v = -7;
    REF_CHECK((vx.*kFlags[bit])(&v) == vx::kOk, where);
    REF_CHECK(v == 0 || v == 1, where + ": flag not 0 or 1");
    REF_CHECK(v == ((m.status >> bit) & 1 ? 0 : 1), where + ": flag " + std::to_string(bit));
  }
  vx::AutoStr s = nullptr;
  REF_CHECK(vx.get_WeightStr(&s) == vx::kOk && same_text(s, m.weight),
            where + ": weight, want " + printable(m.weight));
  s = nullptr;
  REF_CHECK(vx.get_WriteStr(&s) == vx::kOk && same_text(s, m.write_log),
            where + ": write log, want " + printable(m.write_log));
  s = nullptr;
  REF_CHECK(vx.get_ReadStr(&s) == vx::kOk && same_text(s, m.read_log),
            where + ": read log, want " + printable(m.read_log));
}

vx::Result run_command(CVX& vx, int c, std::int32_t code) {
  switch (c) {
    case ref::KW:
      return vx.UpdateWeightStr();
    case ref::KB:
      return vx.PrintBatching();
    case ref::KC:
      return vx.PrintResult();
    case ref::KS:
      return vx.BatchingStart();
    case ref::KP:
      return vx.BatchingEnd();
    case ref::KZ:
      return vx.KeyNull();
    case ref::KT:
      return vx.KeyTare();
    case ref::HE:
      return vx.BatchingSetCurrent(code);
    case ref::HA:
      return vx.DownloadBatchingSettings();
    case ref::HT:
      return vx.UploadBatchingSettings();
    case ref::SF:
      return vx.DownloadSystemSettings();
    default:
      return vx.UploadSystemSettings();
  }
}

void command(CVX& vx, ScriptedPort& port, Model& m, Script& in, int c) {
  const ref::Cmd& cmd = ref::kCmds[c];
  std::string payload;
  std::int32_t code = 0;
  if (c == ref::HE) {
    code = in.i32();
    payload = ref::padded(code, 5);
  } else if (c == ref::HA) {
    payload = ref::batching_payload(m.wire);
  } else if (c == ref::SF) {
    payload = ref::system_payload(m.slots);
  }
  const int bursts = in.byte() & 3;
  for (int i = 0; i < bursts; ++i) port.reply(in.bytes(in.byte()));

  // What the line will do, from the port's state before the call.
  const bool write_ok = port.held && !port.fail_writes;
  std::int32_t n = -1;
  std::string reply;
  if (port.held && !port.fail_reads) {
    n = 0;
    if (!port.bursts.empty()) {
      reply = port.bursts.front().substr(0, static_cast<std::size_t>(cmd.read_size));
      n = static_cast<std::int32_t>(reply.size());
    }
  }
  const std::size_t writes = port.written.size();
  const int reads = port.reads;
  const std::size_t waits = g_waits.size();

  const vx::Result r = run_command(vx, c, code);

  const std::string frame = ref::frame(cmd, m.id, payload);
  const std::string where = std::string(cmd.code) + " reply " + printable(reply);
  m.write_log = frame;
  m.read_log.clear();
  vx::Result want = vx::kWriteFailed;
  if (write_ok) {
    REF_CHECK(port.written.size() == writes + 1 && port.written.back() == frame,
              where + ": frame written " + printable(port.written.back()));
    REF_CHECK(port.reads == reads + 1 && port.read_sizes.back() == cmd.read_size, where);
    const bool waited = cmd.wait_ms > 0
                            ? g_waits.size() == waits + 1 && g_waits.back() == cmd.wait_ms
                            : g_waits.size() == waits || g_waits.back() <= 0;
    REF_CHECK(waited, where + ": wait");
    const bool accepted = cmd.exact ? n == cmd.accept : n >= cmd.accept;
    want = vx::kBadReply;
    if (accepted) {
      m.read_log = reply;
      if (n >= 8) m.status = static_cast<unsigned char>(reply[7]);
      if (n == 7) m.status = 0;
      const std::size_t text_len = std::strlen(reply.c_str());
      if (cmd.text_len == 0 || text_len == static_cast<std::size_t>(cmd.text_len)) {
        want = vx::kOk;
        if (c == ref::KW) m.weight = reply;
        if (c == ref::HT) ref::scan_batching(reply.c_str() + 5, m.wire);
        if (c == ref::ST) ref::scan_system(reply.c_str() + 5, m.slots);
      }
    }
  } else {
    REF_CHECK(port.written.size() == writes && port.reads == reads && g_waits.size() == waits,
              where + ": read or waited after a failed write");
  }
  REF_CHECK(r == want, where + ": result " + std::to_string(r) + " want " + std::to_string(want));
}

}  // namespace

extern "C" void __wrap__ZN2vx8sleep_msEi(vx::Long ms) {
  g_waits.push_back(ms);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_waits.clear();
  ScriptedPort port;
  CVX vx;
  vx.attach_port(&port);
  Model m;
  REF_CHECK(vx.Open(1, 9600) == vx::kOk, "open");
  Script in{data, size};
  while (!in.empty()) {
    const int op = in.byte() % 17;
    const char* name = "command";
    if (op < 12) {
      command(vx, port, m, in, op);
      name = ref::kCmds[op].code;
    } else if (op == 12) {
      name = "ID write";
      const std::int32_t id = in.i32();
      const bool valid = id >= 1 && id <= 999;
      REF_CHECK(vx.put_ID(id) == (valid ? vx::kOk : vx::kBadAddress), std::to_string(id));
      if (valid) m.id = id;
    } else if (op == 13) {
      name = "setting write";
      const std::int32_t number = static_cast<std::int8_t>(in.byte());
      const std::int32_t value = in.i32();
      const bool valid = ref::is_setting(number);
      REF_CHECK(vx.put_SystemSettings(number, value) == (valid ? vx::kOk : vx::kNoSuchSetting),
                std::to_string(number));
      vx::Long got = 0x1234567;
      REF_CHECK(vx.get_SystemSettings(number, &got) == (valid ? vx::kOk : vx::kNoSuchSetting),
                std::to_string(number));
      REF_CHECK(got == (valid ? value : 0x1234567), "setting read " + std::to_string(number));
      if (valid) m.slots[number] = value;
    } else if (op == 14) {
      name = "batching write";
      const int field = in.byte() % 8;
      if (field == 7) {
        const std::int64_t value = in.i64();
        REF_CHECK(vx.put_bt_under(value) == vx::kOk, "bt_under");
        m.wire[7] = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
      } else {
        const std::int32_t value = in.i32();
        REF_CHECK((vx.*kWireSetters[field])(value) == vx::kOk, "batching write");
        m.wire[field] = value;
      }
    } else if (op == 15) {
      name = "port";
      switch (in.byte() % 4) {
        case 0:
          REF_CHECK(vx.Close() == vx::kOk, "close");
          break;
        case 1:
          REF_CHECK(vx.Open(1, 9600) == vx::kOk, "open");
          break;
        case 2:
          port.fail_writes = !port.fail_writes;
          break;
        default:
          port.fail_reads = !port.fail_reads;
          break;
      }
    } else {
      name = "WeightStr write";
      REF_CHECK(vx.put_WeightStr(nullptr) == vx::kReadOnly, "WeightStr write");
    }
    check_state(vx, m, name);
  }
  return 0;
}
