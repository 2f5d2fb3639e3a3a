"""The Python face against the tables every face runs (tests/faces): values too wide for their
field refused with -100 before a frame, the same line for each bad name; and what the module
adds: integers checked before ctypes could wrap them."""
import socket
from pathlib import Path

import pytest

import vx

FACES = Path(__file__).resolve().parents[1] / "faces"


def rows(name):
    lines = (FACES / name).read_text().splitlines()
    return [l.split("\t") for l in lines if l and not l.startswith("#")]


BATCHING_START = {"code": 1, "zeroband": 5, "optional": 0, "preliminary": 450, "final": 500,
                  "fall": 20, "over": 5, "under": 5}


def refuse(ind, call, field, value, path):
    if call == "select":
        ind.select_batching(value)
    elif call == "batching":
        ind.set_batching(**{field: value})
    elif call == "setting":
        ind.set_system_settings({int(field): value})
    else:
        vx.open(path, rate=value)


@pytest.mark.parametrize("call,field,value,words", rows("out_of_range.tsv"))
def test_out_of_range_is_refused_before_a_frame(sim, call, field, value, words):
    with vx.open(sim.path) as ind:
        with pytest.raises(vx.ArgumentError) as e:
            refuse(ind, call, field, int(value), sim.path)
    assert e.value.code == vx.E_ARGUMENT
    assert isinstance(e.value, ValueError) and isinstance(e.value, vx.Error)
    assert words in str(e.value)
    assert sim.frames() == []


@pytest.mark.parametrize("call,value", [
    ("select", 2**40 + 3),      # ctypes would send 3
    ("select", -2**31 - 1),
    ("address", 2**32 + 1),     # ctypes would open address 1
    ("batching", 2**63),
    ("setting", -2**64 + 12),
])
def test_integers_beyond_the_library_are_refused_before_ctypes(sim, call, value):
    with vx.open(sim.path) as ind:
        with pytest.raises(vx.ArgumentError) as e:
            if call == "address":
                ind.address = value
            else:
                refuse(ind, call, "final" if call == "batching" else "4", value, sim.path)
        assert ind.address == 1
    assert e.value.code == vx.E_ARGUMENT
    assert str(value) in str(e.value)
    with pytest.raises(vx.ArgumentError):
        vx.open(sim.path, address=2**32 + 1)
    assert sim.frames() == []


@pytest.fixture
def bad_names(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("not a tty")
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        refused = f"tcp://127.0.0.1:{s.getsockname()[1]}"
    holes = {"{dir}": str(tmp_path), "{file}": str(plain), "{refused}": refused}

    def fill(text):
        for hole, value in holes.items():
            text = text.replace(hole, value)
        return text

    return [(fill(name), fill(line)) for name, line in rows("bad_names.tsv")]


def test_bad_names_give_the_line_every_face_gives(bad_names):
    for name, line in bad_names:
        with pytest.raises(vx.Error) as e:
            vx.open(name)
        assert (e.value.code, str(e.value)) == (vx.E_PORT, line), name


@pytest.mark.parametrize("args,kwargs,says", [
    ((), {}, 'vx.open("/dev/ttyUSB0")'),
    ((3,), {}, "vx.open(port=3)"),
])
def test_open_says_what_to_write_instead(args, kwargs, says):
    with pytest.raises(TypeError) as e:
        vx.open(*args, **kwargs)
    assert says in str(e.value)


def test_a_change_on_a_fresh_handle_keeps_the_indicators_other_values(sim):
    with vx.open(sim.path) as reader:
        settings = reader.system_settings()
    sim_frames_before = len(sim.frames())
    with vx.open(sim.path) as ind:
        sent = ind.set_batching(final=650, verify=True)
        assert dataclasses_dict(sent) == {**BATCHING_START, "final": 650}
        after = ind.set_system_settings({4: 12})
        assert after == {**settings, 4: 12}
    with vx.open(sim.path) as reader:
        assert dataclasses_dict(reader.batching()) == {**BATCHING_START, "final": 650}
        assert reader.system_settings() == {**settings, 4: 12}
    # Each record read first, since the handle had not read it.
    assert [f[3:5] for f in sim.frames()[sim_frames_before:]][:5] == [
        "HT", "HA", "HT", "ST", "SF"]


def dataclasses_dict(record):
    import dataclasses
    return dataclasses.asdict(record)


def test_last_weight_keeps_the_flags_of_its_own_reply(sim):
    with vx.open(sim.path) as ind:
        assert not any(ind.last_weight().flags.values())  # nothing read yet
        r = ind.read_weight()
        ind.press("tare")
        ind.select_batching(2)
        assert ind.last_weight() == r
        assert r.flags["gross"] and r.flags["stable"] and not r.flags["tare"]
