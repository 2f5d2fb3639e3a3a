"""The vx module against the simulator program: on its pty directly, and through ser2net."""
import dataclasses
import threading
import time

import pytest

import vx

FLAGS_3B = {"zero": False, "tare": False, "gross": True, "hold": False, "low": False,
            "high": False, "stable": True}


def test_module_and_library_come_from_where_they_should():
    """The module and libvx.so.1 under VX_EXPECT_MODULE_UNDER (an unpacked package), else the
    module from the source tree."""
    import os
    from pathlib import Path
    under = os.environ.get("VX_EXPECT_MODULE_UNDER")
    if under:
        assert vx.__file__.startswith(under + "/")
        assert vx._lib._name.startswith(under + "/")
    else:
        assert Path(vx.__file__).resolve().parent == Path(__file__).resolve().parents[2] / "python/vx"


def test_read_weight(sim):
    with vx.open(sim.path, rate=9600, address=1) as ind:
        assert ind.last_weight().text == "No data."
        assert ind.last_weight().value is None
        r = ind.read_weight()
        assert r.text == "D01KW  ; +0001250 kg\r\n"
        assert r.value == 1250.0
        assert r.unit == "kg"
        assert r.stable is True
        assert r.flags == FLAGS_3B
        assert ind.last_weight() == r
        assert ind.last_frame == "D01KW\r\n"
        assert ind.last_reply == r.text
    assert sim.frames() == ["D01KW<CR><LF>"]


@pytest.mark.parametrize("weight,status,value,unit,flags", [
    ("  -12.50 lb", "0x7F", -12.5, "lb", dict.fromkeys(vx.FLAGS, False)),
    ("  3,5 k\u00e9", "0x00", None, "", dict.fromkeys(vx.FLAGS, True)),  # text ends at byte 7
    ("  OVERLOAD", "0x3B", None, "", FLAGS_3B),
])
def test_reading_forms(start_sim, weight, status, value, unit, flags):
    s = start_sim("--weight", weight, "--status", status)
    with vx.open(s.path) as ind:
        r = ind.read_weight()
    assert (r.value, r.unit, r.flags, r.stable) == (value, unit, flags, flags["stable"])


def test_text_is_utf8(start_sim):
    s = start_sim("--weight", "  3,5 k\u00e9".encode("cp1252"))  # the indicator's 8-bit text
    with vx.open(s.path) as ind:
        r = ind.read_weight()
    assert r.text == "D01KW  ;   3,5 k\u00e9   \r\n"
    assert (r.value, r.unit) == (None, "")  # a unit of letters beyond ASCII is not read


@pytest.mark.parametrize("kwargs,code,cause", [
    ({"device": "/nonexistent/ttyUSB9"}, vx.E_PORT,
     "/nonexistent/ttyUSB9: no such device (No such file or directory)"),
    ({"port": 0}, vx.E_PORT, "port 0 (no device): COM0 maps to no device"),
    ({"device": "/nonexistent/ttyUSB9", "address": 1000}, vx.E_ADDRESS,
     "address 1000: address out of range (1 to 999)"),
])
def test_open_fails_at_once_with_the_cause(kwargs, code, cause):
    with pytest.raises(vx.Error) as e:
        vx.open(**kwargs)
    assert e.value.code == code
    assert str(e.value) == cause
    assert e.value.message == cause


def test_open_needs_one_of_device_and_port(sim):
    for kwargs in ({}, {"device": sim.path, "port": 3}):
        with pytest.raises(TypeError):
            vx.open(**kwargs)


def test_open_by_port_number(sim, monkeypatch):
    monkeypatch.setenv("VX_COM3", sim.path)
    with vx.open(port=3, rate=9600, address=1) as ind:
        assert ind.read_weight().value == 1250.0


def test_port_is_held_and_released(sim):
    with vx.open(sim.path):
        with pytest.raises(vx.Error) as e:
            vx.open(sim.path)
        assert e.value.code == vx.E_PORT
        assert "held by another" in e.value.message
    with vx.open(sim.path) as ind:
        ind.read_weight()
    ind.close()  # a second close is fine
    with pytest.raises(vx.Error) as e:
        ind.read_weight()
    assert e.value.code == vx.E_ARGUMENT


def test_exchange_error_carries_the_code(start_sim):
    s = start_sim("--address", "5")
    with vx.open(s.path, address=1) as ind:
        with pytest.raises(vx.Error) as e:
            ind.read_weight()
        assert e.value.code == vx.E_REPLY
        assert e.value.message == vx.strerror(vx.E_REPLY)
        assert ind.last_weight().text == "No data."
        ind.address = 5
        assert ind.address == 5
        assert ind.read_weight().text.startswith("D05KW")
        with pytest.raises(vx.Error) as e:
            ind.address = 0
        assert e.value.code == vx.E_ADDRESS


def test_keys(sim):
    with vx.open(sim.path) as ind:
        for key, code in zip(vx.KEYS, ("KZ", "KT", "KB", "KC", "KS", "KP")):
            ind.press(key)
            assert ind.last_frame == f"D01{code}\r\n", key
        r = ind.read_weight()
        assert r.flags["tare"] and not r.flags["gross"] and r.flags["zero"]
        with pytest.raises(ValueError, match="batching_start"):
            ind.press("start")
        ind.select_batching(3)
        assert ind.last_frame == "D01HE00003\r\n"


def test_batching(sim):
    with vx.open(sim.path) as ind:
        rec = ind.batching()
        assert dataclasses.is_dataclass(rec)
        assert [f.name for f in dataclasses.fields(rec)] == list(vx.BATCHING_FIELDS)
        # The simulator starts with 1,5,0,450,500,20,5,5 in the frame's order.
        assert rec == vx.Batching(code=1, final=500, optional=0, preliminary=450, fall=20,
                                  over=5, under=5, zeroband=5)
        sent = ind.set_batching(final=600, preliminary=550, verify=True)
        assert (sent.final, sent.preliminary, sent.code) == (600, 550, 1)
        assert ind.batching() == sent
        # Fields not named keep the record kept in the object.
        assert ind.set_batching(code=2).final == 600
        whole = vx.Batching(1, 2, 3, 4, 5, 6, -7, 8)
        assert ind.set_batching(whole, verify=True) == whole
        assert ind.batching() == whole
        with pytest.raises(TypeError):
            ind.set_batching(finale=1)
    assert sim.frames().count("D01HT<CR><LF>") == 5


def test_batching_verify_sees_what_the_indicator_kept(sim):
    with vx.open(sim.path) as ind:
        # Wider than its five-digit field: the frame keeps its length, the value is mangled.
        with pytest.raises(vx.VerifyError) as e:
            ind.set_batching(final=1234567, verify=True)
        assert e.value.code is None
        assert "final sent 1234567" in e.value.message
        assert isinstance(e.value, vx.Error)


def test_system_settings(sim):
    with vx.open(sim.path) as ind:
        s = ind.system_settings()
        assert list(s) == list(vx.SETTING_NUMBERS)
        assert len(s) == 24
        sent = ind.set_system_settings({4: 12, 52: 3}, verify=True)
        assert (sent[4], sent[52]) == (12, 3)
        assert ind.system_settings() == sent
        with pytest.raises(vx.Error) as e:
            ind.set_system_settings({11: 1, 4: 1})
        assert e.value.code == vx.E_SETTING
        assert ind.system_settings()[4] == 12  # nothing was sent


def test_watch(sim):
    with vx.open(sim.path) as ind:
        start = time.monotonic()
        readings = list(ind.watch(interval=0.05, count=5))
        elapsed = time.monotonic() - start
    assert [r.value for r in readings] == [1250.0] * 5
    # Polls start an interval apart: the last one 4 intervals after the first.
    assert elapsed >= 4 * 0.05
    assert sim.frames() == ["D01KW<CR><LF>"] * 5


def test_one_indicator_shared_by_threads(sim):
    """Calls on one Indicator are serialised: none of them sees another's exchange."""
    errors = []
    with vx.open(sim.path) as ind:
        def poll():
            for _ in range(10):
                try:
                    if ind.read_weight().value != 1250.0:
                        errors.append("wrong value")
                    ind.select_batching(2)
                except vx.Error as e:
                    errors.append(e)
        threads = [threading.Thread(target=poll) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert errors == []


def test_separate_indicators_in_threads(start_sim):
    sims = [start_sim("--weight", f"+000000{i} kg") for i in range(4)]
    values = {}

    def poll(i):
        with vx.open(sims[i].path) as ind:
            values[i] = [r.value for r in ind.watch(interval=0, count=10)]

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert values == {i: [float(i)] * 10 for i in range(4)}


@pytest.mark.ser2net
@pytest.mark.parametrize("scheme", ["rfc2217", "tcp"])
def test_through_ser2net(sim, ser2net, scheme):
    url = f"{scheme}://127.0.0.1:{ser2net(scheme)}"
    with vx.open(url, rate=9600, address=1) as ind:
        r = ind.read_weight()
        assert (r.value, r.unit, r.stable) == (1250.0, "kg", True)
        ind.press("tare")
        assert ind.read_weight().flags["tare"]
        assert ind.set_batching(final=600, verify=True).final == 600
    assert "D01KT<CR><LF>" in sim.frames()


@pytest.mark.ser2net
@pytest.mark.parametrize("scheme", ["rfc2217", "socket"])
def test_ser2net_itself_answers(ser2net, scheme):
    """The fixture on its own, through pyserial: when this passes and the test above fails,
    the fault is ours, not the set-up's."""
    import serial
    port = ser2net("rfc2217" if scheme == "rfc2217" else "tcp")
    # A pty has no modem lines, so ser2net never acknowledges setting DTR and RTS.
    query = "?ign_set_control" if scheme == "rfc2217" else ""
    with serial.serial_for_url(f"{scheme}://127.0.0.1:{port}{query}", 9600, timeout=2) as s:
        s.write(b"D01KW\r\n")
        assert s.read(22) == b"D01KW  ; +0001250 kg\r\n"
