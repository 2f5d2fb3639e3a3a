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
    ("   OL    kg", "0x3B", None, "kg", FLAGS_3B),  # no number, its unit kept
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
     "-1: cannot open /nonexistent/ttyUSB9: no such device (No such file or directory); check "
     "the name, and that the adapter is plugged in (vxctl ports lists the ports of this "
     "machine)"),
    ({"port": 0}, vx.E_PORT, "-1: COM0 maps to no device: a port number is 1..255"),
    ({"port": 256}, vx.E_PORT, "-1: COM256 maps to no device: a port number is 1..255"),
    ({"device": "300"}, vx.E_PORT, "-1: COM300 maps to no device: a port number is 1..255"),
    ({"device": "/nonexistent/ttyUSB9", "address": 1000}, vx.E_ADDRESS,
     "-2: address 1000 is not an indicator address: 1..99 (the frame carries the address in "
     "two digits)"),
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
        assert "another process holds it" in e.value.message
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
        assert e.value.message == (
            f"-4: no reply or a reply of the wrong length from the indicator at address 1 on "
            f"{s.path} to UpdateWeightStr; check the cable, the rate and the address (vxctl "
            f"scan finds them)")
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


@pytest.mark.parametrize("change, read, write", [
    (lambda ind: ind.set_batching(final=650), "HT", "HA"),
    (lambda ind: ind.set_system_settings({4: 12}), "ST", "SF"),
], ids=["batching", "system"])
def test_change_at_another_address_reads_that_indicator_first(sim, change, read, write):
    """The record read at address 1 is not sent to address 2: a read of address 2 comes first,
    in the bytes the simulator received."""
    with vx.open(sim.path, address=1) as ind:
        change(ind)
        ind.address = 2
        change(ind)
        change(ind)  # read at 2 now: no second read
        ind.address = 2  # the same address: still read
        change(ind)
        ind.address = 1
        change(ind)
    codes = [f[:5] for f in sim.frames()]
    assert codes == [f"D01{read}", f"D01{write}", f"D02{read}", f"D02{write}", f"D02{write}",
                     f"D02{write}", f"D01{read}", f"D01{write}"]


@pytest.mark.parametrize("address, error, code", [
    (0, vx.Error, vx.E_ADDRESS),
    (100, vx.ArgumentError, vx.E_ARGUMENT),
    (123, vx.ArgumentError, vx.E_ARGUMENT),  # would reach the indicator at 12
    (999, vx.ArgumentError, vx.E_ARGUMENT),
    (1000, vx.Error, vx.E_ADDRESS),
])
def test_address_beyond_two_digits_is_refused(sim, address, error, code):
    with vx.open(sim.path, address=7) as ind:
        with pytest.raises(error) as e:
            ind.address = address
        assert e.value.code == code
        assert e.value.message.startswith(f"{'-2: ' if code == vx.E_ADDRESS else ''}address "
                                          f"{address} is not an indicator address: 1..99 (the "
                                          f"frame carries the address in two digits)")
        assert ind.address == 7
    with pytest.raises(error) as e:
        vx.open(sim.path, address=address)
    assert e.value.code == code
    assert sim.frames() == []


def test_batching_verify_sees_what_the_indicator_kept(tmp_path):
    """The indicator answers the read-back with another final than it was sent: VerifyError
    with both records and the describer's words."""
    import subprocess
    from conftest import VXSIM
    link, plan = tmp_path / "tty", tmp_path / "plan"
    plan.mkdir()
    proc = subprocess.Popen([VXSIM, "--log", str(tmp_path / "log"), "--link", str(link),
                             "--plan", str(plan)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("vxsim: plan ")
        with vx.open(str(link)) as ind:
            ind.batching()  # read: the change below needs no read first
            # The record as the simulator starts, with final 900, as the next HT reply.
            reply = b"D01HT" + b"00001,00005,00000,00450,00900,00020,00005,00005".ljust(47, b"0")
            hex_reply = (reply + b"\r\n").hex()
            (plan / "next").write_text(f"seq 1\nfault HT bytes={hex_reply}\n")
            (plan / "next").rename(plan / "plan")
            deadline = time.monotonic() + 10
            while "seq 1" not in (plan / "state").read_text():
                assert time.monotonic() < deadline, "the plan was not taken up"
                time.sleep(0.02)
            with pytest.raises(vx.VerifyError) as e:
                ind.set_batching(final=950, verify=True)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
    assert e.value.code == vx.E_MISMATCH
    assert e.value.message == ("the batching record read back differs from what was sent: "
                               "final sent 950, read back 900")
    assert (e.value.sent["final"], e.value.got["final"]) == (950, 900)
    assert e.value.sent["code"] == e.value.got["code"] == 1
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


def test_recovery_reads_again_once_the_line_is_back(start_sim, tmp_path):
    """A simulator stopped and started again at the same link, as an adapter replugged: with
    recover, the Indicator reads again by itself and tells the loss and the recovery once."""
    link = tmp_path / "ttyVX"
    first = start_sim("--link", str(link))
    with vx.open(str(link), recover=True) as ind:
        ind.read_weight()
        first.stop()
        with pytest.raises(vx.Error) as lost:
            ind.read_weight()
        assert lost.value.code in (vx.E_WRITE, vx.E_REPLY)
        assert "was lost at UpdateWeightStr: the device went away" in str(lost.value)
        assert [n.kind for n in ind.take_notes()] == ["lost"]
        start_sim("--link", str(link))
        for _ in range(60):
            try:
                ind.read_weight()
                break
            except vx.Error as e:
                assert e.code == vx.E_PORT, e  # away: nothing sent until the line is back
                time.sleep(0.05)
        else:
            pytest.fail("no reading within 3 s of the line coming back")
        notes = ind.take_notes()
        assert [n.kind for n in notes] == ["recovered"]
        assert notes[0].seconds > 0
        assert notes[0].words.startswith(f"the line to the indicator at address 1 on {link} was lost")
        assert "; connected again after " in notes[0].words
        assert ind.take_notes() == []


def test_framing_decides_a_byte_past_the_reply(tmp_path):
    """A byte 5 ms after a whole weight reply: framed (the default) the reading is taken and
    the byte thrown away before the next frame; set_framing(False) reads as the COM server
    does and refuses the 23 bytes."""
    import subprocess
    from conftest import VXSIM
    link, plan = tmp_path / "tty", tmp_path / "plan"
    plan.mkdir()
    proc = subprocess.Popen([VXSIM, "--log", str(tmp_path / "log"), "--link", str(link),
                             "--plan", str(plan)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().startswith("vxsim: plan ")
        with vx.open(str(link)) as ind:
            reply = ind.read_weight().text
            assert len(reply) == 22
            late = (reply.encode("latin-1") + b"X").hex()
            for seq, framed in ((1, True), (2, False)):
                ind.set_framing(framed)
                (plan / "next").write_text(
                    f"seq {seq}\nfault KW bytes={late} delay=30 split=22 pause=5\n")
                (plan / "next").rename(plan / "plan")
                deadline = time.monotonic() + 10
                while f"seq {seq}" not in (plan / "state").read_text():
                    assert time.monotonic() < deadline, "the plan was not taken up"
                    time.sleep(0.02)
                if framed:
                    assert ind.read_weight().text == reply
                else:
                    with pytest.raises(vx.Error) as e:
                        ind.read_weight()
                    assert e.value.code == vx.E_REPLY
                time.sleep(0.06)
                assert ind.read_weight().text == reply
    finally:
        proc.terminate()
        proc.wait(timeout=10)
