"""vxd's Modbus TCP server against pymodbus and mbpoll: the map after each change of the
simulator, the exceptions, the keys behind the coils, offline, many clients at once, input
that is not Modbus, and the connections that hold on: silent, half-sent, deaf or vanished ones,
the places at max_clients, and vxd out of descriptors or threads."""
import os
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import (KEY_CODES, expected_registers, fetch_json, flags_of, key_frames, mbpoll,
                      modbus_client, peers, raw_connect, wait_until, words)

# The status byte and weight text of a change of the simulator.
CHANGES = [
    ("  +13.75 kg", 0x7B),  # moving
    ("  +12.50 kg", 0x3B),  # gross, stable
    ("   -0.40 kg", 0x3A),  # zero
    ("  +99.99 lb", 0x39),  # tare
    ("  +1234  g ", 0x37),  # hold, no decimals
    ("   +5.00 kg", 0x1B),  # high (over range)
    ("   +5.00 kg", 0x2B),  # low (under range)
    (" --------- ", 0x1B),  # no value, over range
]


def test_registers_follow_every_change_in_both_clients(plant_factory):
    plant = plant_factory(ids=("a", "b"), units={"a": 7, "b": 200})
    c = modbus_client(plant.modbus_port)
    sim, other = plant.sims["a"], plant.sims["b"]
    other.set("  +42.00 kg", 0x3B)
    last_updates = None
    for weight, status in CHANGES:
        sim.set(weight, status)
        want = expected_registers(weight, status)

        def current():
            r = c.read_input_registers(0, 15, slave=7)
            return not r.isError() and r.registers[:7] == want and r.registers
        regs = wait_until(current, 3)
        assert regs, (weight, status, c.read_input_registers(0, 15, slave=7))
        # Good only with a valid value; a field without a number is "no value" (5).
        assert regs[7] == (0 if regs[6] & 0x4000 else 5), ("quality", weight, regs[6:8])
        assert regs[8] <= 5, "age under half a second"
        assert regs[10] == 0, "last result"
        ok = (regs[11] << 16) | regs[12]
        assert ok > 0 and (regs[13] << 16 | regs[14]) == 0
        if last_updates is not None:
            assert regs[9] != last_updates, "the update counter moves"
        last_updates = regs[9]
        # The holding registers mirror the input registers, as mbpoll reads them.
        held, out = mbpoll(plant.modbus_port, 7, 4, 0, 7)
        assert held == want, out.stdout + out.stderr
        bits = c.read_discrete_inputs(0, 8, slave=7).bits[:8]
        assert bits == [flags_of(status)[n] for n in
                        ("zero", "tare", "gross", "hold", "low", "high", "stable")] + [True]
    # The other unit is the other simulator's, untouched by the changes.
    r = c.read_input_registers(0, 7, slave=200)
    assert r.registers == expected_registers("  +42.00 kg", 0x3B)
    c.close()


def test_the_gateway_unit(plant_factory):
    plant = plant_factory(ids=("a", "b"))
    c = modbus_client(plant.modbus_port)
    r = c.read_input_registers(0, 5, slave=255)
    assert r.registers[0:2] == [2, 2], r.registers
    assert wait_until(lambda: c.read_input_registers(0, 5, slave=255).registers[4] == 1, 5)
    up = c.read_holding_registers(2, 2, slave=255).registers
    assert 0 <= (up[0] << 16 | up[1]) < 60
    assert c.read_discrete_inputs(0, 1, slave=255).bits[0] is True
    plant.sims["b"].kill()
    assert wait_until(lambda: c.read_input_registers(1, 1, slave=255).registers == [1], 5)
    c.close()


# word_order -> pymodbus's (byte order within a register, word order), and mbpoll's flag for
# the float it decodes itself (it swaps words, never bytes).
ORDERS = {"ABCD": ("big", "big", ["-B"]), "CDAB": ("big", "little", []),
          "BADC": ("little", "big", None), "DCBA": ("little", "little", None)}


def mbpoll_floats(port, unit, first, count, flags):
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t",
                          "3:float", *flags, "-0", "-r", str(first), "-c", str(count), "-1",
                          "127.0.0.1"], capture_output=True, text=True, timeout=15)
    return [float(v) for v in re.findall(r"^\[\d+\]:\s+(\S+)", out.stdout, re.M)], out


@pytest.mark.parametrize("order", ORDERS)
def test_every_32_bit_value_in_each_word_order(plant_factory, order):
    from pymodbus.constants import Endian
    from pymodbus.payload import BinaryPayloadDecoder
    byteorder, wordorder, mbpoll_flags = ORDERS[order]
    endian = {"big": Endian.Big, "little": Endian.Little}
    plant = plant_factory(modbus=f'word_order = "{order}"\n')
    sim = plant.sims["a"]
    sim.set("  -12.34 kg", 0x3B)  # 0xC14570A4: four distinct bytes
    c = modbus_client(plant.modbus_port)
    want = expected_registers("  -12.34 kg", 0x3B, order=order)
    assert wait_until(lambda: c.read_input_registers(0, 7, slave=1).registers == want, 3), \
        (order, c.read_input_registers(0, 7, slave=1).registers, want)

    def decoder(regs):
        return BinaryPayloadDecoder.fromRegisters(regs, byteorder=endian[byteorder],
                                                  wordorder=endian[wordorder])
    regs = c.read_input_registers(0, 15, slave=1).registers
    assert decoder(regs[0:2]).decode_32bit_float() == pytest.approx(-12.34, abs=1e-5)
    assert decoder(regs[2:4]).decode_32bit_int() == -1234 and regs[4] == 2
    # The counters: a few polls so far, never a count that only a wrong order makes.
    ok = decoder(regs[11:13]).decode_32bit_uint()
    assert 0 < ok < 100_000 and decoder(regs[13:15]).decode_32bit_uint() == 0, regs
    uptime = decoder(c.read_holding_registers(2, 2, slave=255).registers).decode_32bit_uint()
    assert 0 <= uptime < 120, uptime
    # mbpoll reads the same registers; it decodes the float itself where it knows the order.
    held, out = mbpoll(plant.modbus_port, 1, 3, 0, 4)
    assert held == want[:4], out.stdout + out.stderr
    if mbpoll_flags is not None:
        floats, out = mbpoll_floats(plant.modbus_port, 1, 0, 1, mbpoll_flags)
        assert floats == [pytest.approx(-12.34, abs=1e-4)], out.stdout + out.stderr
    c.close()


# (what is asked, the exception expected): 0x01 a function or write not served, 0x02 an
# address outside the map, 0x03 a count outside its limits, 0x0B a unit no indicator has.
REFUSED = [
    ("input register 21", lambda c: c.read_input_registers(21, 1, slave=1), 0x02),
    ("input registers 16..22", lambda c: c.read_input_registers(16, 7, slave=1), 0x02),
    ("input register 100", lambda c: c.read_input_registers(100, 1, slave=1), 0x02),
    ("holding register 99", lambda c: c.read_holding_registers(99, 1, slave=1), 0x02),
    ("holding registers 100..101", lambda c: c.read_holding_registers(100, 2, slave=1), 0x02),
    ("discrete input 8", lambda c: c.read_discrete_inputs(8, 1, slave=1), 0x02),
    ("coils while not writable", lambda c: c.read_coils(0, 1, slave=1), 0x02),
    ("coil written while not writable", lambda c: c.write_coil(1, True, slave=1), 0x01),
    ("coils written while not writable", lambda c: c.write_coils(0, [True] * 6, slave=1), 0x01),
    ("a register written", lambda c: c.write_register(0, 5, slave=1), 0x01),
    ("registers written", lambda c: c.write_registers(100, [1, 2], slave=1), 0x01),
    ("126 registers", lambda c: c.read_input_registers(0, 126, slave=1), 0x03),
    ("unit 2, which no indicator has", lambda c: c.read_input_registers(0, 1, slave=2), 0x0B),
    ("unit 247", lambda c: c.read_holding_registers(0, 1, slave=247), 0x0B),
    ("unit 0", lambda c: c.read_input_registers(0, 1, slave=0), 0x0B),
    ("the gateway's register 5", lambda c: c.read_input_registers(5, 1, slave=255), 0x02),
    ("the gateway's unit written", lambda c: c.write_register(0, 1, slave=255), 0x01),
]


def test_refusals_by_exception_and_nothing_reaches_the_line(plant_factory):
    plant = plant_factory()
    c = modbus_client(plant.modbus_port)
    for what, ask, code in REFUSED:
        r = ask(c)
        assert r.isError() and getattr(r, "exception_code", None) == code, (what, r)
    # The map's edges are served.
    assert not c.read_input_registers(14, 1, slave=1).isError()
    assert not c.read_holding_registers(100, 1, slave=1).isError()
    assert not c.read_discrete_inputs(7, 1, slave=1).isError()
    assert key_frames(plant.sims["a"]) == []
    c.close()


def test_coils_press_keys_when_writable(plant_factory):
    plant = plant_factory(modbus="writable = true\n")
    c = modbus_client(plant.modbus_port, timeout=10)  # start waits its 3 s for the reply
    sim = plant.sims["a"]
    for coil, code in enumerate(KEY_CODES):
        before = key_frames(sim)
        r = c.write_coil(coil, True, slave=1)
        assert not r.isError(), (coil, r)
        # The reply comes after the indicator answered: the frame is on the line already.
        assert key_frames(sim)[len(before):] == [code], (coil, key_frames(sim))
        assert c.read_coils(0, 6, slave=1).bits[:6] == [False] * 6, "coils read 0 after"
        assert c.read_holding_registers(100, 1, slave=1).registers == [0]
    # Writing 0 presses nothing; several coils press in their order.
    before = key_frames(sim)
    assert not c.write_coil(1, False, slave=1).isError()
    assert not c.write_coils(0, [False, True, False, False, False, True], slave=1).isError()
    assert key_frames(sim)[len(before):] == ["KT", "KP"]
    assert c.write_coil(7, True, slave=1).exception_code == 0x02
    # A key for an indicator that went offline fails, and register 100 says why.
    sim.kill()
    assert wait_until(lambda: not plant.all_online(), 5)
    r = c.write_coil(1, True, slave=1)
    assert r.isError() and r.exception_code == 0x04, r
    last = c.read_holding_registers(100, 1, slave=1).registers[0]
    assert last != 0 and last >= 0x8000, "a negative result code"
    c.close()


def he_codes(sim):
    """The codes of the HE frames (select a batching) the simulator received."""
    return [int(f[5:].split("<", 1)[0]) for f in sim.frames() if f[3:5] == "HE"]


def mbpoll_write_int(port, unit, first, value, flags):
    return subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", str(unit), "-t",
                           "4:int", *flags, "-0", "-r", str(first), "-1", "127.0.0.1", "--",
                           str(value)], capture_output=True, text=True, timeout=15)


@pytest.mark.parametrize("order", ["ABCD", "CDAB", "DCBA"])
def test_registers_101_102_select_the_batching_code_when_writable(plant_factory, order):
    token = "t0ken-for-the-select-test"
    plant = plant_factory(modbus=f'writable = true\nword_order = "{order}"\n', token=token)
    sim = plant.sims["a"]
    c = modbus_client(plant.modbus_port, timeout=10)

    def batching_code():
        status, body = fetch_json(plant.http_port, "/api/indicators/a/cmd", method="POST",
                                  body=b'{"cmd":"batching get"}',
                                  headers={"Authorization": "Bearer " + token})
        assert status == 200 and body["result"] == 0, body
        return body["code"]

    # The edges of the code's range are selected; the reply comes once the indicator answered.
    for code in (42, 99999, -9999, 0):
        r = c.write_registers(101, words(code, order), slave=1)
        assert not r.isError(), (code, r)
        assert he_codes(sim)[-1:] == [code]
        assert c.read_holding_registers(100, 1, slave=1).registers == [0]
        assert batching_code() == code
    # Past the range: exception 0x03, and nothing reaches the line.
    sent = he_codes(sim)
    for code in (100000, -10000, 0x7FFFFFFF, -0x80000000):
        r = c.write_registers(101, words(code, order), slave=1)
        assert r.isError() and r.exception_code == 0x03, (code, r)
    # Half of the code, a register beside it, a single register: not the code, nothing sent.
    for what, ask, exc in [
            ("register 101 alone", lambda: c.write_registers(101, [0], slave=1), 0x02),
            ("registers 102-103", lambda: c.write_registers(102, [0, 7], slave=1), 0x02),
            ("registers 100-102", lambda: c.write_registers(100, [0, 0, 7], slave=1), 0x02),
            ("registers 0-1", lambda: c.write_registers(0, [0, 7], slave=1), 0x02),
            ("function 6 on 101", lambda: c.write_register(101, 7, slave=1), 0x01),
            ("the gateway's unit", lambda: c.write_registers(101, [0, 7], slave=255), 0x01),
            ("reading 101-102", lambda: c.read_holding_registers(101, 2, slave=1), 0x02)]:
        r = ask()
        assert r.isError() and r.exception_code == exc, (what, r)
    assert he_codes(sim) == sent
    assert batching_code() == 0
    # mbpoll writes an int32 in the orders it knows: -B high word first, else low word first.
    flags = {"ABCD": ["-B"], "CDAB": []}.get(order)
    if flags is not None:
        out = mbpoll_write_int(plant.modbus_port, 1, 101, 12345, flags)
        assert out.returncode == 0, out.stdout + out.stderr
        assert he_codes(sim)[-1:] == [12345] and batching_code() == 12345
        out = mbpoll_write_int(plant.modbus_port, 1, 101, 100000, flags)
        assert out.returncode != 0 and "Illegal data value" in out.stdout + out.stderr, \
            out.stdout + out.stderr
        assert he_codes(sim)[-1:] == [12345]
    # An indicator that does not answer: exception 0x04, and register 100 says why.
    sim.kill()
    assert wait_until(lambda: not plant.all_online(), 5)
    r = c.write_registers(101, words(7, order), slave=1)
    assert r.isError() and r.exception_code == 0x04, r
    assert c.read_holding_registers(100, 1, slave=1).registers[0] >= 0x8000
    c.close()


def test_a_tare_reads_net_zero_and_a_null_gross_again(plant_factory):
    plant = plant_factory(modbus="writable = true\n")
    c = modbus_client(plant.modbus_port, timeout=10)
    sim = plant.sims["a"]
    sim.set("  +12.50 kg", 0x3B)

    def shows(weight, status):
        want = expected_registers(weight, status)
        return wait_until(lambda: c.read_input_registers(0, 7, slave=1).registers == want, 3)
    assert shows("  +12.50 kg", 0x3B)
    # Coil 1 tares: net 0, the tare flag on and gross off (0x3D), as the indicator shows it.
    assert not c.write_coil(1, True, slave=1).isError()
    assert shows("   +0.00 kg", 0x3D), c.read_input_registers(0, 7, slave=1).registers
    sim.set("  +13.75 kg")  # more on the scale
    assert shows("   +1.25 kg", 0x3D), c.read_input_registers(0, 7, slave=1).registers
    # Coil 0 nulls: gross again, zeroed, with the zero flag (0x3A).
    assert not c.write_coil(0, True, slave=1).isError()
    assert shows("  +00.00 kg", 0x3A), c.read_input_registers(0, 7, slave=1).registers
    sim.set("  +13.75 kg")
    assert shows("  +13.75 kg", 0x3A), c.read_input_registers(0, 7, slave=1).registers
    c.close()


@pytest.mark.parametrize("offline_exception", [False, True])
def test_offline_keeps_the_value_or_answers_0x0b(plant_factory, offline_exception):
    plant = plant_factory(
        poll_ms=100, modbus="offline_exception = true\n" if offline_exception else "")
    sim = plant.sims["a"]
    sim.set("  +21.50 kg", 0x3B)
    c = modbus_client(plant.modbus_port)
    want = expected_registers("  +21.50 kg", 0x3B)
    assert wait_until(lambda: c.read_input_registers(0, 7, slave=1).registers == want, 3)
    sim.kill()
    gone = time.monotonic()

    def offline():
        r = c.read_input_registers(0, 15, slave=1)
        if offline_exception:
            return r.isError() and r.exception_code == 0x0B
        return not r.isError() and r.registers[7] == 2 and r.registers
    got = wait_until(offline, 10)
    assert got, c.read_input_registers(0, 15, slave=1)
    if not offline_exception:
        # The last value stays; valid and online are cleared, the flags kept.
        assert got[:6] == want[:6]
        assert got[6] == want[6] & ~(3 << 14)
        assert got[10] >= 0x8000, "the failure's result code"
        assert (got[13] << 16 | got[14]) >= 3, "failed polls counted"
        # Offline comes after three failed polls; each waits for its reply first.
        assert time.monotonic() - gone < 5
        assert c.read_discrete_inputs(7, 1, slave=1).bits[0] is False
    c.close()


def test_stale_then_fresh_by_quality_and_age(plant_factory):
    plant = plant_factory(poll_ms=1000)
    c = modbus_client(plant.modbus_port)
    ages = []
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        r = c.read_input_registers(7, 2, slave=1).registers
        ages.append(r[1])
        assert r[0] == 0, "fresh within three polls"
        time.sleep(0.1)
    # Age in 100 ms steps: it rises between polls and falls back at each one.
    assert max(ages) >= 5 and any(b < a for a, b in zip(ages, ages[1:])), ages
    c.close()


def test_32_clients_poll_at_once(plant_factory):
    plant = plant_factory(ids=("a", "b"))
    plant.sims["a"].set("  +31.25 kg", 0x3B)
    want = expected_registers("  +31.25 kg", 0x3B)
    c = modbus_client(plant.modbus_port)
    assert wait_until(lambda: c.read_input_registers(0, 7, slave=1).registers == want, 3)
    c.close()
    problems = []
    start = threading.Barrier(32)

    def client(n):
        try:
            cl = modbus_client(plant.modbus_port)
            start.wait(10)
            for _ in range(40):
                r = cl.read_holding_registers(0, 15, slave=1 + n % 2)
                if r.isError():
                    problems.append((n, str(r)))
                elif n % 2 == 0 and r.registers[:7] != want:
                    problems.append((n, r.registers))
            cl.close()
        except Exception as e:
            problems.append((n, repr(e)))
    threads = [threading.Thread(target=client, args=(n,)) for n in range(32)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert problems == []
    assert plant.alive()


def mbap(tid, unit, pdu, length=None):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1 if length is None else length, unit) + pdu


def test_input_that_is_not_modbus_never_stops_vxd_nor_its_lines(plant_factory):
    plant = plant_factory(poll_ms=20)
    port = plant.modbus_port
    good = modbus_client(port)

    def updates():
        return good.read_input_registers(9, 1, slave=1).registers[0]
    polls_before = plant.metric("vxd_indicator_polls_total", 'outcome="ok"')
    began = time.monotonic()
    held = []
    rnd = random.Random(20)
    read_pdu = struct.pack(">BHH", 4, 0, 15)
    attacks = [
        ("a truncated header, held open", lambda s: s.sendall(mbap(1, 1, read_pdu)[:4])),
        ("a header that promises more", lambda s: s.sendall(mbap(2, 1, read_pdu, length=200))),
        ("a header that promises less", lambda s: s.sendall(mbap(3, 1, read_pdu, length=2))),
        ("a header with no function", lambda s: s.sendall(mbap(4, 1, b""))),
        ("another protocol id", lambda s: s.sendall(struct.pack(">HHHB", 5, 7, 6, 1) + read_pdu)),
        ("a function we do not have", lambda s: s.sendall(mbap(6, 1, b"\x2b\x0e\x01\x00"))),
        ("a frame longer than Modbus allows",
         lambda s: s.sendall(mbap(7, 1, b"\x10\x00\x00\x00\x7f\xfe" + b"\x00" * 300))),
        ("random bytes", lambda s: s.sendall(bytes(rnd.randrange(256) for _ in range(4096)))),
    ]
    for what, attack in attacks:
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        attack(s)
        held.append(s)
        # The server still answers a good client while the bad one hangs on.
        r = good.read_input_registers(0, 15, slave=1)
        assert not r.isError(), (what, r)
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        s.close()
    for s in held:
        s.close()
    # Every bad connection is dropped, and the count of clients is back to what it was.
    assert plant.alive(), plant.vxd.log()[-2000:]
    u = updates()
    assert wait_until(lambda: updates() != u, 2), "the line still polls"
    # The line kept polling all along: its polls in this time match its pace, within half.
    elapsed = time.monotonic() - began
    polls = plant.metric("vxd_indicator_polls_total", 'outcome="ok"') - polls_before
    pace = plant.metric("vxd_indicator_exchange_seconds_sum") / \
        plant.metric("vxd_indicator_exchange_seconds_count")
    expected = elapsed / max(0.020, pace)
    print(f"polls during the abuse: {polls:.0f} in {elapsed:.2f} s, the pace allows {expected:.0f}")
    assert polls > 0.5 * expected
    fresh = modbus_client(port)
    assert not fresh.read_input_registers(0, 15, slave=1).isError()
    fresh.close()
    good.close()


READ_1 = struct.pack(">BHH", 4, 0, 1)


def ask(s, tid):
    """One read of input register 0 of unit 1 on raw socket s; the reply's function code."""
    s.sendall(mbap(tid, 1, READ_1))
    reply = s.recv(100)
    return reply[7] if len(reply) > 7 else None


def closed_by_vxd(s, timeout):
    """True once vxd ends the stream of s (end of file or reset), False while it stays open."""
    s.settimeout(timeout)
    end = time.monotonic() + timeout
    try:
        while time.monotonic() < end:
            if not s.recv(65536):
                return True
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        pass
    return False


def mbpoll_reads(port):
    """True when mbpoll, connecting afresh, reads unit 1's registers 0..6."""
    return None not in mbpoll(port, 1, 3, 0, 7)[0]


def vxd_side(port, peer):
    """ss's lines for vxd's end of the connection from `peer` (a local address) to `port`."""
    out = subprocess.run(["ss", "-Htnoi", "state", "established", "(", "sport", "=", f":{port}",
                          "and", "dport", "=", f":{peer[1]}", ")"],
                         capture_output=True, text=True, check=True).stdout
    return out.strip()


def deaf(port, rcvbuf=4096):
    """A client that sends reads without end and never reads a reply, till vxd's replies fill
    both buffers and its own sends stop; the socket, still open."""
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", port))
    s.setblocking(False)
    frame = b"".join(mbap(n, 1, struct.pack(">BHH", 4, 0, 15)) for n in range(100))
    stalled_since = None
    end = time.monotonic() + 20
    while time.monotonic() < end:
        try:
            s.send(frame)
            stalled_since = None
        except BlockingIOError:
            stalled_since = stalled_since or time.monotonic()
            if time.monotonic() - stalled_since > 0.5:
                return s
            time.sleep(0.01)
    raise AssertionError("vxd kept reading the requests of a client that reads nothing")


def test_at_max_clients_the_connection_idle_longest_gives_its_place(plant_factory):
    plant = plant_factory(modbus="max_clients = 2\n")
    port = plant.modbus_port
    # Both places held by connections that never ask, as a rebooted PLC leaves them half open.
    silent = []
    for _ in range(2):
        silent.append(raw_connect(port))
        time.sleep(0.2)
    held, out = mbpoll(port, 1, 3, 0, 7)
    assert None not in held, out.stdout + out.stderr
    assert closed_by_vxd(silent[0], 3), "the one idle longest made room"
    kept = silent[1]
    assert ask(kept, 1) == 4, "the other is served still"
    # Idle counts from the last request, not from the connection: of two, the one that asked
    # last stays.
    first = raw_connect(port)
    assert ask(first, 2) == 4
    time.sleep(0.2)
    assert ask(kept, 3) == 4
    c = modbus_client(port)
    assert not c.read_input_registers(0, 7, slave=1).isError()
    assert closed_by_vxd(first, 3)
    assert ask(kept, 4) == 4
    for s in silent + [first]:
        s.close()
    c.close()


def test_a_connection_pressing_a_key_keeps_its_place(plant_factory):
    plant = plant_factory(modbus="writable = true\nmax_clients = 1\n")
    sim = plant.sims["a"]
    c = modbus_client(plant.modbus_port, timeout=10)
    result = []
    presser = threading.Thread(target=lambda: result.append(c.write_coil(4, True, slave=1)))
    presser.start()
    # Start waits its 3 s for the indicator's reply; no newcomer takes the place meanwhile.
    assert wait_until(lambda: "KS" in key_frames(sim), 3), key_frames(sim)
    s = raw_connect(plant.modbus_port)
    s.sendall(mbap(1, 1, READ_1))
    assert closed_by_vxd(s, 3), "the newcomer is closed unanswered"
    s.close()
    presser.join(15)
    assert result and not result[0].isError(), result
    # Its place is given again once the press is answered and the connection idle.
    n = modbus_client(plant.modbus_port)
    assert not n.read_input_registers(0, 1, slave=1).isError()
    n.close()
    c.close()


def test_idle_connections_are_closed_after_idle_timeout_s(plant_factory):
    plant = plant_factory(modbus="idle_timeout_s = 2\n")
    port = plant.modbus_port
    silent = raw_connect(port)
    opened = time.monotonic()
    stuck = deaf(port)
    peer = stuck.getsockname()
    assert vxd_side(port, peer), "vxd holds the deaf client's connection while it sends"
    # A client asking every 0.5 s is never idle for 2 s, however long it stays.
    poller = raw_connect(port)
    answers = []

    def poll():
        for n in range(10):
            answers.append(ask(poller, n))
            time.sleep(0.5)
    polling = threading.Thread(target=poll)
    polling.start()
    assert closed_by_vxd(silent, 6), "no request for 2 s: closed"
    after = time.monotonic() - opened
    print(f"the silent client closed after {after:.1f} s")
    assert 1.9 <= after <= 4.5
    # The deaf client asked nothing since its sends stopped; its replies stay unread.
    assert wait_until(lambda: not vxd_side(port, peer), 5), vxd_side(port, peer)
    polling.join(10)
    assert answers == [4] * 10, answers
    for s in (silent, stuck, poller):
        s.close()


def test_accepted_connections_carry_a_keepalive(plant_factory):
    plant = plant_factory()
    s = raw_connect(plant.modbus_port)
    assert ask(s, 1) == 4
    line = wait_until(lambda: vxd_side(plant.modbus_port, s.getsockname()), 3)
    # idle_timeout_s 60: the first probe after 15 s quiet, three 5 s apart.
    m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?(?:(\d+)ms)?", line)
    assert m, line
    due = int(m.group(1) or 0) * 60 + int(m.group(2) or 0) + int(m.group(3) or 0) / 1000
    assert due <= 15, line
    s.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_out_of_descriptors_waits_without_spinning_and_serves_again(plant_factory):
    plant = plant_factory(poll_ms=200)
    pid = plant.vxd.proc.pid
    # Served once before: the sanitizer build checks a type on a thread's first start, by a
    # pipe, which a process with no descriptor left cannot make.
    held, out = mbpoll(plant.modbus_port, 1, 3, 0, 7)
    assert None not in held, out.stdout + out.stderr
    spare = 4
    limit = len(os.listdir(f"/proc/{pid}/fd")) + spare
    subprocess.run(["prlimit", f"--pid={pid}", f"--nofile={limit}:{limit}"], check=True)
    # The spare descriptors taken, then more connections than vxd can accept.
    held = [raw_connect(plant.modbus_port) for _ in range(spare + 6)]
    answered = 0
    for n, s in enumerate(held):
        s.settimeout(0.5)
        try:
            answered += ask(s, n) == 4
        except socket.timeout:
            pass
    assert answered < len(held), "vxd accepted them all: the limit did not bite"
    time.sleep(0.5)
    before = cpu_seconds(pid)
    time.sleep(3)
    spent = cpu_seconds(pid) - before
    print(f"vxd's CPU time over 3 s out of descriptors: {spent:.2f} s")
    assert spent < 0.5, "the acceptor spins on accept's EMFILE"
    assert plant.alive()
    for s in held:
        s.close()
    assert wait_until(lambda: mbpoll_reads(plant.modbus_port), 10), \
        "served again once descriptors are freed"


def test_no_thread_for_a_connection_closes_it_and_vxd_goes_on(plant_factory):
    plant = plant_factory(poll_ms=200)
    port, pid = plant.modbus_port, plant.vxd.proc.pid
    served = raw_connect(port)
    assert ask(served, 1) == 4
    # Room for about two more thread stacks in vxd's address space, then connections till one
    # finds no thread.
    size = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status")
                if l.startswith("VmSize:")) * 1024
    limit = size + 2 * 8 * 2**20 + 2**20
    subprocess.run(["prlimit", f"--pid={pid}", f"--as={limit}:{limit}"], check=True)
    opened = []
    for n in range(20):
        s = raw_connect(port)
        opened.append(s)
        s.settimeout(2)
        try:
            got = ask(s, n)
        except (socket.timeout, ConnectionResetError):
            got = None
        if got != 4:
            break
    else:
        raise AssertionError("every connection had its thread: the limit did not bite")
    assert plant.alive(), plant.vxd.log()[-2000:]
    assert ask(served, 2) == 4, "the connections served go on"
    for s in opened:
        s.close()
    # Their threads gone, a new connection has one again.
    assert wait_until(lambda: mbpoll_reads(port), 10), plant.vxd.log()[-2000:]
    served.close()


def test_stalled_and_deaf_clients_hold_up_only_themselves(plant_factory):
    plant = plant_factory(modbus="max_clients = 3\n")
    port = plant.modbus_port
    stuck = deaf(port)
    # A frame sent a byte every 0.3 s: never late enough to be cut, never whole.
    trickle = raw_connect(port)
    frame = mbap(1, 1, struct.pack(">BHH", 4, 0, 15) + b"\x00" * 200, length=206)
    stop = threading.Event()

    def drip():
        for b in frame:
            if stop.wait(0.3):
                return
            try:
                trickle.send(bytes([b]))
            except OSError:
                return
    dripper = threading.Thread(target=drip)
    dripper.start()
    good = modbus_client(port)
    try:
        # The places are full of clients that asked nothing lately: every newcomer gets one,
        # and the good client keeps being answered meanwhile.
        for n in range(4):
            assert not good.read_input_registers(0, 15, slave=1).isError(), n
            held, out = mbpoll(port, 1, 3, 0, 15)
            assert None not in held, (n, out.stdout + out.stderr)
            time.sleep(0.3)
        assert not good.read_input_registers(0, 15, slave=1).isError()
    finally:
        stop.set()
        dripper.join(5)
    for s in (stuck, trickle):
        s.close()
    good.close()


# In the namespace: connects to vxd, is answered once, prints its port, then holds the
# connection until its standard input closes.
HOLDER = r"""
import socket, struct, sys, time
port = int(sys.argv[1])
end = time.monotonic() + 10
while True:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=3)
        break
    except OSError:
        if time.monotonic() > end:
            raise
        time.sleep(0.1)
s.sendall(struct.pack(">HHHB", 1, 0, 6, 1) + struct.pack(">BHH", 4, 0, 1))
print(s.getsockname()[1], s.recv(100)[7], flush=True)
sys.stdin.read()
"""


def test_a_peer_that_vanishes_is_found_by_the_keepalive(tmp, cleanup):
    if os.geteuid() != 0:
        pytest.fail("the vanishing peer needs a network namespace, and so root")
    ns = f"vxka{os.getpid() % 100000}"
    subprocess.run(["ip", "netns", "add", ns], check=True)

    def in_ns(*args, **kw):
        return subprocess.run(["ip", "netns", "exec", ns, *args], capture_output=True, text=True,
                              **kw)
    holder = vxd = None
    try:
        in_ns("ip", "link", "set", "lo", "up", check=True)
        sim = peers.Sim(tmp, "a")
        cleanup(sim)
        port = 1502
        # idle_timeout_s 20: the first probe after 5 s quiet, three 1 s apart: found in 8 s.
        config = tmp / "vxd.toml"
        config.write_text(peers.toml_config(
            "mqtt://127.0.0.1:1", "gw", [{"id": "a", "port": str(sim.link), "unit_id": 1}],
            extra=f'[modbus]\nlisten = "127.0.0.1:{port}"\nidle_timeout_s = 20\n'))
        with open(tmp / "vxd.stderr", "w") as log:
            vxd = subprocess.Popen(["ip", "netns", "exec", ns, peers.VXD, "--config",
                                    str(config)], stdout=subprocess.DEVNULL, stderr=log)
        holder = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", HOLDER,
                                   str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True)
        first = holder.stdout.readline().split()
        assert first and first[1] == "4", (first, (tmp / "vxd.stderr").read_text())
        peer = first[0]
        established = ["ss", "-Htn", "state", "established", "(", "sport", "=", f":{port}", "and",
                       "dport", "=", f":{peer}", ")"]
        assert in_ns(*established).stdout.strip(), "vxd holds the connection"
        # The peer vanishes: nothing it sends reaches vxd any more.
        for rule in (["add", "table", "inet", "vxka"],
                     ["add", "chain", "inet", "vxka", "out",
                      "{ type filter hook output priority 0 ; }"],
                     ["add", "rule", "inet", "vxka", "out", "tcp", "sport", peer, "drop"]):
            in_ns("nft", *rule, check=True)
        gone = time.monotonic()
        assert wait_until(lambda: not in_ns(*established).stdout.strip(), 17, step=0.2), \
            "still held at 17 s; the idle time-out would close it at 20 s"
        print(f"the vanished peer found in {time.monotonic() - gone:.1f} s")
        assert vxd.poll() is None, (tmp / "vxd.stderr").read_text()
        vxd.terminate()
        assert vxd.wait(10) == 0
    finally:
        for p in (holder, vxd):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()
        subprocess.run(["ip", "netns", "delete", ns], check=False)


def test_units_follow_a_reload(plant_factory):
    plant = plant_factory(ids=("a", "b"))
    c = modbus_client(plant.modbus_port)
    plant.sims["b"].set("  +64.00 kg", 0x3B)
    want_b = expected_registers("  +64.00 kg", 0x3B)
    assert wait_until(lambda: c.read_input_registers(0, 7, slave=2).registers == want_b, 3)
    # b moves to unit 9 and a is removed: unit 9 is b's, units 1 and 2 no one's.
    text = plant.vxd.config.read_text()
    head, _, rest = text.partition("[[indicator]]")
    b_table = "[[indicator]]" + rest.split("[[indicator]]")[1]
    plant.vxd.config.write_text(head + b_table.replace("unit_id = 2", "unit_id = 9"))
    plant.vxd.signal(signal.SIGHUP)
    assert wait_until(lambda: not c.read_input_registers(0, 7, slave=9).isError(), 5), \
        plant.vxd.log()[-1500:]
    assert c.read_input_registers(0, 7, slave=9).registers == want_b
    for unit in (1, 2):
        assert c.read_input_registers(0, 1, slave=unit).exception_code == 0x0B
    assert c.read_input_registers(0, 2, slave=255).registers == [1, 1]
    c.close()
