#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/ from the protocol's edge cases.

Run it again after changing a fuzzer's input layout; the files are checked in."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CMDS = ["KW", "KB", "KC", "KS", "KP", "KZ", "KT", "HE", "HA", "HT", "SF", "ST"]
SETTINGS = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52]


def i32(v):
    return struct.pack("<i", v)


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# fuzz_exchange script ------------------------------------------------------------------------
def cmd(code, *bursts, he_code=None):
    out = bytes([CMDS.index(code)])
    if code == "HE":
        out += i32(he_code if he_code is not None else 7)
    out += bytes([len(bursts)])
    for b in bursts:
        out += bytes([len(b)]) + b
    return out


def set_id(v):
    return bytes([12]) + u32(v)


def setting(number, value):
    return bytes([13, number & 0xFF]) + u32(value)


def batching(field, value):
    if field == 7:
        return bytes([14, 7]) + struct.pack("<Q", value & 0xFFFFFFFFFFFFFFFF)
    return bytes([14, field]) + u32(value)


def port(action):
    return bytes([15, action])  # 0 Close, 1 Open, 2 failing writes, 3 failing reads


def weight_reply(status=0x3B, weight=b"+000012.3kg", addr=b"01"):
    return b"D" + addr + b"KW  " + bytes([status]) + b" " + weight + b"\r\n"


HT_REPLY = b"D01HT00003,00010,00000,00450,00500,00020,00005,-0005\r\n"
ST_REPLY = b"D01ST123456789012345678901234567890\r\n"


def put(st, b, i):
    return st[:i] + b + st[i + len(b):]


exchange = {
    "weight": cmd("KW", weight_reply()),
    "weight_21_23": cmd("KW", weight_reply()[:21]) + cmd("KW", weight_reply() + b"X"),
    "weight_zero_at_10": cmd("KW", put(weight_reply(), b"\0", 10)),
    "weight_status_zero": cmd("KW", weight_reply(status=0)),
    "weight_status_7f_40_80": cmd("KW", weight_reply(status=0x7F))
    + cmd("KW", weight_reply(status=0x40)) + cmd("KW", weight_reply(status=0x80)),
    "weight_high_bytes": cmd("KW", weight_reply(weight=b"\x80\x9f\xa0\xff+12.3 kg  ")),
    "weight_then_key_7": cmd("KW", weight_reply()) + cmd("KT", b"D01KT\r\n"),
    "weight_then_key_fails": cmd("KW", weight_reply()) + cmd("KZ", b"X") + cmd("KB"),
    "keys_1_2_bytes": cmd("KB", b"A") + cmd("KC", b"AB") + cmd("KS", b"D01KS\r\n"),
    "key_150_bytes": cmd("KZ", b"0123456789" * 10, b"abcdefghij" * 5) + cmd("KP"),
    "key_split_reply": cmd("KP", b"D01", b"KP\r\n") + cmd("KZ"),
    "address_123": set_id(123) + cmd("KT", b"D12KT\r\n"),
    "address_range": set_id(999) + set_id(0) + set_id(1000) + set_id(-5) + set_id(9)
    + cmd("HE", b"D09HE00007\r\n"),
    "he_codes": cmd("HE", b"D01HE00000\r\n", he_code=0) + cmd("HE", b"x" * 11, he_code=-1)
    + cmd("HE", b"x" * 13, he_code=123456) + cmd("HE", b"x" * 12, he_code=-12345),
    "ha_example": batching(0, 3) + batching(1, 10) + batching(3, 450) + batching(4, 500)
    + batching(5, 20) + batching(6, 5) + batching(7, -5) + cmd("HA", b"y" * 54),
    "ha_wide": batching(0, 123456) + cmd("HA", b"y" * 53) + batching(7, -12345)
    + cmd("HA", b"y" * 55),
    "bt_under_wrap": batching(7, 2**32 + 5) + batching(7, -1) + batching(7, 2**31),
    "ht_example": cmd("HT", HT_REPLY),
    "ht_other_header": cmd("HT", b"X99QQ" + HT_REPLY[5:52] + b"ZZ"),
    "ht_53_55": cmd("HT", HT_REPLY[:53]) + cmd("HT", HT_REPLY + b"!"),
    "ht_letters": cmd("HT", put(HT_REPLY, b"abcde", 17)),
    "ht_six_digits": cmd("HT", put(HT_REPLY, b"123456", 5)[:54]),
    "ht_spaces": cmd("HT", put(HT_REPLY, b"   12", 5)),
    "ht_zero_inside": cmd("HT", put(HT_REPLY, b"\0", 20)),
    "sf_example": setting(4, 5) + setting(18, 99) + setting(40, 1) + setting(52, 7)
    + cmd("SF", b"z" * 37),
    "sf_wide": setting(1, 12) + cmd("SF", b"z" * 36) + setting(52, 10) + setting(4, -5)
    + cmd("SF", b"z" * 38) + setting(1, -1) + cmd("SF", b"z" * 37),
    "settings_numbers": b"".join(setting(n, n) for n in [0, 11, 17, 25, 39, 44, 49, 53, -1, 10, 43]),
    "st_example": cmd("ST", ST_REPLY),
    "st_minus_5": cmd("ST", put(ST_REPLY, b"-", 5)),
    "st_minus_8": cmd("ST", put(ST_REPLY, b"-5", 8)),
    "st_letter_7": cmd("ST", put(ST_REPLY, b"x", 7)),
    "st_36_38": cmd("ST", ST_REPLY[:36]) + cmd("ST", ST_REPLY + b"\n"),
    "st_zero_tenth": cmd("ST", put(ST_REPLY, b"\0", 9)),
    "no_port": port(0) + cmd("KW", weight_reply()) + cmd("HT") + port(1) + cmd("KW", weight_reply()),
    "failing_io": port(2) + cmd("SF", b"z" * 37) + port(2) + port(3) + cmd("HA", b"y" * 54)
    + port(3) + cmd("KW"),
    "weight_write": bytes([16]) + cmd("KW", weight_reply()) + bytes([16]),
}

# fuzz_parse: the text after the reply's header --------------------------------------------------
parse = {
    "batching_example": HT_REPLY[5:],
    "batching_letters": put(HT_REPLY, b"abcde", 17)[5:],
    "batching_six_digits": b"123456,00010,00000",
    "batching_spaces": b"   12,  +3,\t-0001,00000,00000,00000,00000,00000",
    "batching_signs": b"-,+5,-9999,99999",
    "system_example": ST_REPLY[5:],
    "system_minus_first": b"-23456789012345678901234567890",
    "system_minus_8": put(ST_REPLY, b"-5", 8)[5:],
    "system_letter": put(ST_REPLY, b"x", 7)[5:],
    "system_spaces": b" 1 2 3 -5+7",
    "empty": b"",
}


# fuzz_format: FuzzedDataProvider takes integers from the end of the input, little-endian each,
# offset from the type's minimum.
def provider_ints(values):
    return b"".join(u32(v - (-2**31)) for v in reversed(values))


def format_seed(id_, code, wire, slots):
    return provider_ints([id_, code] + wire + [slots.get(n, 0) for n in SETTINGS])


example_wire = [3, 10, 0, 450, 500, 20, 5, -5]
example_slots = {4: 5, 18: 99, 40: 1, 52: 7}
I32_MIN, I32_MAX = -2**31, 2**31 - 1
fmt = {
    "example": format_seed(1, 7, example_wire, example_slots),
    "address_123": format_seed(123, -1, [123456] + [0] * 7, {1: 12}),
    "address_999": format_seed(999, 123456, [0] * 7 + [-12345], {52: 10, 4: -5}),
    "minimums": format_seed(I32_MIN, I32_MIN, [I32_MIN] * 8, {n: I32_MIN for n in SETTINGS}),
    "maximums": format_seed(I32_MAX, I32_MAX, [I32_MAX] * 8, {n: I32_MAX for n in SETTINGS}),
    "negative_address": format_seed(-5, -12345, [-1] * 8, {n: -1 for n in SETTINGS}),
}

for target, seeds in (("exchange", exchange), ("parse", parse), ("format", fmt)):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
