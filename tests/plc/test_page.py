"""The live page in headless Chromium driven by selenium: the weight follows the simulator
within one poll and 100 ms, OFFLINE across a tile and "no answer since" when the simulator
dies, the symbols in place of the digits, the keys only with a token and never on an
indicator that does not answer; on a control-room screen (1280x800 and 1920x1080, 1, 3 and 12
indicators) the tiles share the screen, served with the page for a first paint without a
round trip, and ?only= keeps to the indicators asked for."""
import html
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.common.by import By

from conftest import Vxd, fetch, fetch_json, free_port, key_frames, wait_until

TOKEN = "page-token"


@pytest.fixture
def browser():
    assert shutil.which("chromedriver") and shutil.which("chromium"), \
        "chromium and chromium-driver are needed (scripts/setup.sh)"
    profile = tempfile.mkdtemp(prefix="vxd-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for a in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
              "--disable-component-update", "--disable-sync", "--window-size=1200,800",
              f"--user-data-dir={profile}"):
        opts.add_argument(a)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})  # the console, for the CSP
    service = webdriver.ChromeService(executable_path=shutil.which("chromedriver")) \
        if hasattr(webdriver, "ChromeService") else \
        webdriver.chrome.service.Service(executable_path=shutil.which("chromedriver"))
    driver = webdriver.Chrome(service=service, options=opts)
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def open_page(browser, plant):
    browser.get(f"http://127.0.0.1:{plant.http_port}/")
    assert wait_until(lambda: browser.find_elements(By.CSS_SELECTOR, ".tile"), 5)
    # Each change of a tile's digits, with the wall time it was seen, kept by the page's side.
    browser.execute_script("""
      window.seen = [];
      const note = () => { for (const w of document.querySelectorAll('.tile'))
        window.seen.push([Date.now(), w.id, w.querySelector('.weight').textContent]); };
      new MutationObserver(note).observe(document.getElementById('tiles'),
        {subtree: true, childList: true, characterData: true});
    """)


def text_of(browser, id_, part):
    return browser.find_element(By.CSS_SELECTOR, f"#tile-{id_} {part}").text


def change(sim, weight, status):
    """Changes the simulator and returns the wall time of the signal, in ms."""
    sim.control.write_text(f"weight {weight}\nstatus 0x{status:02x}\n")
    t = time.time() * 1000
    sim.proc.send_signal(signal.SIGUSR1)
    return t


def test_weight_follows_within_one_poll_and_100ms(plant_factory, browser):
    poll_ms = 100
    plant = plant_factory(poll_ms=poll_ms)
    open_page(browser, plant)
    lags = []
    for n in range(8):
        digits = f"+{10 + n}.{n}5"
        t = change(plant.sims["a"], f"  {digits} kg", 0x3B)

        def shown():
            for at, tile, text in browser.execute_script("return window.seen"):
                if tile == "tile-a" and text == digits and at >= t:
                    return at
            return None
        at = wait_until(shown, 3, step=0.01)
        assert at, (digits, text_of(browser, "a", ".weight"))
        lags.append(at - t)
        assert text_of(browser, "a", ".unit") == "kg"
    lags.sort()
    print(f"change to page: median {lags[len(lags) // 2]:.0f} ms, max {lags[-1]:.0f} ms, "
          f"poll {poll_ms} ms")
    # The bound the page is built to: one poll plus 100 ms, with room for a loaded machine.
    assert lags[len(lags) // 2] <= poll_ms + 100, lags
    assert lags[-1] <= poll_ms + 100 + 250, lags


# (weight text, status byte, the digits shown, the line under them, flags lit)
DISPLAYS = [
    ("  +12.50 kg", 0x3B, "+12.50", "", {"STABLE", "GROSS"}),
    ("  +13.75 kg", 0x7B, "+13.75", "", {"MOTION", "GROSS"}),
    ("   -0.40 kg", 0x3A, "-0.40", "", {"STABLE", "GROSS", "ZERO"}),
    ("  +99.99 lb", 0x39, "+99.99", "", {"STABLE", "GROSS", "NET"}),
    ("  +10.00 kg", 0x33, "+10.00", "", {"STABLE", "GROSS", "HOLD"}),
    (" --------- ", 0x1B, "\u25b2" * 5, "overload", {"STABLE", "GROSS", "HIGH"}),
    (" --------- ", 0x2B, "\u25bc" * 5, "underload", {"STABLE", "GROSS", "LOW"}),
    (" --------- ", 0x3B, "-----", "no value", {"STABLE", "GROSS"}),
]


def test_tiles_show_what_the_indicator_shows_and_offline(plant_factory, browser):
    plant = plant_factory(ids=("a", "b"), poll_ms=100)
    open_page(browser, plant)
    assert browser.find_elements(By.CSS_SELECTOR, ".keys button") == [], "no keys without a token"
    for weight, status, digits, below, lit in DISPLAYS:
        change(plant.sims["a"], weight, status)

        def shown():
            got = (text_of(browser, "a", ".weight"), text_of(browser, "a", ".range"),
                   {e.text for e in browser.find_elements(By.CSS_SELECTOR, "#tile-a .flag.lit")})
            return got if got == (digits, below, lit) else None
        assert wait_until(shown, 3), (weight, status, text_of(browser, "a", ".weight"),
                                      text_of(browser, "a", ".range"))
        # vxd serves the page with the tile as the script then shows it.
        served = served_tile(raw_get(plant.http_port, "/")[1], "a")
        assert (served["weight"], served["range"], served["lit"]) == (digits, below, lit), \
            (weight, status, served)
    assert text_of(browser, "a", ".avail") == "ONLINE"
    # b dies: its tile says offline across it, since when it has not answered (counted on by
    # the page), with the cause behind its details; a stays online.
    last_good = time.strftime("%H:%M:%S")
    plant.sims["b"].kill()
    assert wait_until(lambda: text_of(browser, "b", ".avail") == "OFFLINE", 5)
    assert text_of(browser, "b", ".overlay") == "OFFLINE"
    since = re.compile(r"no answer since (\d\d:\d\d:\d\d) \((\d+) s\)")
    assert wait_until(lambda: since.fullmatch(text_of(browser, "b", ".since")), 3), \
        text_of(browser, "b", ".since")
    at, first = since.fullmatch(text_of(browser, "b", ".since")).groups()
    assert abs(seconds_of(at) - seconds_of(last_good)) <= 2, (at, last_good)
    assert wait_until(lambda: int(since.fullmatch(text_of(browser, "b", ".since")).group(2))
                      >= int(first) + 2, 5)
    assert text_of(browser, "b", ".error") == "", "the cause stays behind its details"
    browser.find_element(By.CSS_SELECTOR, "#tile-b .cause summary").click()
    assert wait_until(lambda: text_of(browser, "b", ".error"), 3)
    assert text_of(browser, "a", ".avail") == "ONLINE" and text_of(browser, "a", ".since") == ""
    assert text_of(browser, "a", ".overlay") == ""


def test_keys_with_a_token_press_through_the_request_path(plant_factory, browser):
    plant = plant_factory(token=TOKEN, poll_ms=100)
    open_page(browser, plant)
    buttons = browser.find_elements(By.CSS_SELECTOR, "#tile-a .keys button")
    assert [b.get_attribute("data-key") for b in buttons] == \
        ["null", "tare", "print-batching", "print-result", "start", "end"]
    tare = browser.find_element(By.CSS_SELECTOR, '#tile-a button[data-key="tare"]')
    token = browser.find_element(By.ID, "token")
    # Without the token typed, and with a wrong one, the press is refused in words an operator
    # can act on, and nothing reaches the line.
    for typed, words in (("", "tare: no token set"), (TOKEN + "x", "tare: wrong token")):
        token.clear()
        token.send_keys(typed)
        tare.click()
        assert wait_until(lambda: text_of(browser, "a", ".answer").startswith(words), 5), \
            (typed, text_of(browser, "a", ".answer"))
    assert key_frames(plant.sims["a"]) == []
    token.clear()
    token.send_keys(TOKEN)
    tare.click()
    assert wait_until(lambda: text_of(browser, "a", ".answer") == "tare: done", 5), \
        text_of(browser, "a", ".answer")
    assert key_frames(plant.sims["a"]) == ["KT"]


def keep_screenshot(browser, path):
    """The page as shown, in few colours: small enough to keep in docs/."""
    import io
    from PIL import Image
    img = Image.open(io.BytesIO(browser.get_screenshot_as_png())).convert("RGB")
    img.quantize(colors=64).save(path, optimize=True)


def seconds_of(clock):
    h, m, s = map(int, clock.split(":"))
    return h * 3600 + m * 60 + s


def csp_violations(browser):
    return [e["message"] for e in browser.get_log("browser")
            if "Content Security Policy" in e["message"]]


def test_the_page_runs_under_its_policy_and_nothing_else_does(plant_factory, browser):
    """The policy allows the page's own script and style by their hashes: the tiles follow the
    simulator without a violation in the console, while a script put in by anyone else (as an
    injection would) is refused, and the page cannot be framed."""
    plant = plant_factory(poll_ms=100)
    open_page(browser, plant)
    change(plant.sims["a"], "  +42.50 kg", 0x3B)
    assert wait_until(lambda: text_of(browser, "a", ".weight") == "+42.50", 3), \
        text_of(browser, "a", ".weight")
    # The style applied: the weight is set in the page's own large type.
    size = browser.execute_script(
        "return getComputedStyle(document.querySelector('#tile-a .weight')).fontSize")
    assert float(size.rstrip("px")) > 30, size
    assert csp_violations(browser) == []
    browser.execute_script("""
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.body.append(s);
      const f = document.createElement('iframe');
      f.src = '/';
      f.id = 'framed';
      document.body.append(f);
    """)
    assert wait_until(lambda: csp_violations(browser), 3), "the injected script was not refused"
    assert browser.execute_script("return window.injected === undefined")
    # The page framed by itself: frame-ancestors 'none' leaves the frame without the page.
    time.sleep(1)
    assert browser.execute_script(
        "try { return !document.getElementById('framed').contentDocument"
        ".querySelector('.tile'); } catch (e) { return true; }")


# The control-room screen: vxd's own simulators (vxd --sim) and, beside them, one indicator
# with nothing behind its port, named with characters HTML must escape.
DEAD_NAME = 'Silo 1, <flour> & "rye"'
SIZES = [(1280, 800), (1920, 1080)]
COUNTS = [1, 3, 12]
# The screens kept in docs/ (VXD_SCREENSHOTS=docs): one per size.
KEPT = {(1920, 1080, 3), (1280, 800, 12)}


class Screen:
    def __init__(self, tmp, cleanup, count):
        self.http_port = free_port()
        self.dead = count > 1
        sims = count - 1 if self.dead else count
        (tmp / "token").write_text(TOKEN + "\n")
        text = (f'[gateway]\nname = "screen"\n[mqtt]\nurl = "mqtt://127.0.0.1:{free_port()}"\n'
                f'[http]\nlisten = "127.0.0.1:{self.http_port}"\ntoken_file = "token"\n')
        if self.dead:
            text += (f'[[indicator]]\nid = "dead"\nname = {json.dumps(DEAD_NAME)}\n'
                     f'port = "tcp://127.0.0.1:{free_port()}"\n')
        self.vxd = Vxd(tmp, text, args=("--sim", str(sims)))
        cleanup(self.vxd)
        self.ids = (["dead"] if self.dead else []) + [f"sim{n}" for n in range(1, sims + 1)]

        def settled():
            try:
                _, views = fetch_json(self.http_port, "/api/indicators", timeout=1)
            except OSError:
                return None  # not listening yet
            return len(views) == count and all(
                (v["online"] and not v["stale"]) != (v["id"] == "dead") for v in views) and views
        self.views = wait_until(settled, 10)
        assert self.views, self.vxd.log()[-2000:]


@pytest.fixture
def screen_factory(tmp, cleanup):
    return lambda count: Screen(tmp, cleanup, count)


def viewport(browser, width, height):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})


def raw_get(port, path):
    """The page as a raw GET returns it, before any script: (status line, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0].decode(), body.decode()


def served_tile(body, id_):
    """What the served page's tile of id_ shows, read from its markup."""
    tile = re.search(rf'<section class="tile[^"]*" id="tile-{id_}".*?</section>', body, re.S)
    assert tile, (id_, body[-2000:])
    t = tile.group(0)
    part = lambda cls: html.unescape(re.search(rf'class="{cls}">([^<]*)<', t).group(1))
    return {"weight": part("weight"), "unit": part("unit"), "range": part("range"),
            "overlay": part("overlay"), "name": part("name"),
            "lit": set(re.findall(r'class="flag [a-z]+ lit" data-flag="[a-z]+">([A-Z]+)<', t)),
            "class": re.match(r'<section class="([^"]*)"', t).group(1)}


# Where each tile's parts are, as the browser lays them out.
GEOMETRY = """
  const r = e => { const b = e.getBoundingClientRect();
                   return {left: b.left, top: b.top, right: b.right, bottom: b.bottom,
                           height: b.height, width: b.width}; };
  return {w: innerWidth, h: innerHeight,
          scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
          tiles: [...document.querySelectorAll('#tiles .tile')].map(t => ({
            id: t.dataset.id, tile: r(t), weight: r(t.querySelector('.weight')),
            keys: r(t.querySelector('.keys')), flags: r(t.querySelector('.flags'))}))};
"""


def inside(inner, outer, slack=0.5):
    return (inner["left"] >= outer["left"] - slack and inner["top"] >= outer["top"] - slack and
            inner["right"] <= outer["right"] + slack and inner["bottom"] <= outer["bottom"] + slack)


@pytest.mark.parametrize("count", COUNTS)
@pytest.mark.parametrize("width,height", SIZES)
def test_tiles_share_the_screen(screen_factory, browser, width, height, count):
    """The tiles fill the screen without scrolling, every part of each inside it; up to three
    indicators the digits are at least a tenth of the screen's height."""
    screen = screen_factory(count)
    viewport(browser, width, height)
    browser.get(f"http://127.0.0.1:{screen.http_port}/")
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('link').textContent") == "live", 5)
    g = browser.execute_script(GEOMETRY)
    assert (g["w"], g["h"]) == (width, height)
    assert g["scroll"] == [width, height], "the page scrolls"
    assert sorted(t["id"] for t in g["tiles"]) == sorted(screen.ids)
    screen_box = {"left": 0, "top": 0, "right": width, "bottom": height}
    area = 0
    for t in g["tiles"]:
        assert inside(t["tile"], screen_box), t
        for part in ("weight", "keys", "flags"):
            assert inside(t[part], t["tile"]), (t["id"], part, t)
        area += t["tile"]["width"] * t["tile"]["height"]
    assert area >= 0.8 * width * height, "the tiles leave the screen empty"
    digits = min(t["weight"]["height"] for t in g["tiles"])
    print(f"{count} at {width}x{height}: digits {digits:.0f} px ({digits / height:.1%})")
    if count <= 3:
        assert digits >= 0.10 * height, g
    names = {t.get_attribute("data-id"): t.find_element(By.CSS_SELECTOR, ".name").text
             for t in browser.find_elements(By.CSS_SELECTOR, "#tiles .tile")}
    assert names == {i: DEAD_NAME if i == "dead" else i for i in screen.ids}
    assert csp_violations(browser) == []
    keep = os.environ.get("VXD_SCREENSHOTS")
    if keep and (width, height, count) in KEPT:
        keep_screenshot(browser, Path(keep) / f"page-{width}x{height}.png")


STYLE = """
  const t = document.getElementById(arguments[0]), css = e => getComputedStyle(e);
  const o = t.querySelector('.overlay');
  return {overlay: o.textContent, shown: css(o).display !== 'none',
          overlay_width: o.getBoundingClientRect().width,
          tile_width: t.getBoundingClientRect().width,
          overlay_px: parseFloat(css(o).fontSize),
          weight_px: parseFloat(css(t.querySelector('.weight')).fontSize),
          flags: parseFloat(css(t.querySelector('.flags')).opacity),
          struck: css(t.querySelector('.weight')).textDecorationLine,
          disabled: [...t.querySelectorAll('.keys button')].map(b => b.disabled)};
"""


def test_an_offline_tile_says_so_across_it_and_sends_nothing(screen_factory, browser):
    screen = screen_factory(3)
    viewport(browser, 1920, 1080)
    browser.get(f"http://127.0.0.1:{screen.http_port}/")
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('link').textContent") == "live", 5)
    dead = browser.execute_script(STYLE, "tile-dead")
    live = browser.execute_script(STYLE, "tile-sim1")
    assert dead["overlay"] == "OFFLINE" and dead["shown"], dead
    # Across the tile, in letters as large as half the digits: read from across the room.
    assert dead["overlay_width"] >= 0.9 * dead["tile_width"], dead
    assert dead["overlay_px"] >= 0.5 * dead["weight_px"] and dead["overlay_px"] >= 60, dead
    assert dead["flags"] <= 0.5 and "line-through" in dead["struck"], dead
    assert dead["disabled"] == [True] * 6, dead
    assert live["overlay"] == "" and not live["shown"], live
    assert live["flags"] == 1 and "line-through" not in live["struck"], live
    assert live["disabled"] == [False] * 6, live
    assert text_of(browser, "dead", ".since") == "no answer yet"
    # A press on a disabled key, by the mouse or by a script's click event, sends nothing.
    browser.find_element(By.ID, "token").send_keys(TOKEN)
    for b in browser.find_elements(By.CSS_SELECTOR, "#tile-dead .keys button"):
        b.click()
        browser.execute_script(
            "arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", b)
    time.sleep(0.5)
    assert text_of(browser, "dead", ".answer") == ""
    _, _, metrics = fetch(screen.http_port, "/metrics")
    assert "vxd_commands_total{" not in metrics.decode(), "a command went out"
    # The same page's live key goes through.
    browser.find_element(By.CSS_SELECTOR, '#tile-sim1 button[data-key="tare"]').click()
    assert wait_until(lambda: text_of(browser, "sim1", ".answer") == "tare: done", 5), \
        text_of(browser, "sim1", ".answer")


@pytest.mark.parametrize("width,height", SIZES)
def test_the_first_paint_needs_no_round_trip(screen_factory, tmp, width, height):
    """The page as served holds every tile as the API shows it (a raw GET, no script run);
    chromium --headless --screenshot, which captures at load, shows them."""
    from PIL import Image
    screen = screen_factory(3)
    status, body = raw_get(screen.http_port, "/")
    assert status == "HTTP/1.1 200 OK"
    assert html.escape(DEAD_NAME, quote=True).replace("&#x27;", "&#39;") in body
    assert DEAD_NAME not in body
    for v in screen.views:
        tile = served_tile(body, v["id"])
        assert tile["name"] == v["name"], tile
        if v["display"]:
            assert (tile["weight"], tile["unit"]) == (v["display"]["digits"],
                                                      v["display"]["unit"]), (v, tile)
        assert (tile["class"], tile["overlay"]) == \
            (("tile", "") if v["online"] else ("tile offline", "OFFLINE")), tile
    shot = tmp / "shot.png"
    args = ["chromium", "--headless", "--disable-gpu", "--no-first-run",
            f"--window-size={width},{height}", f"--user-data-dir={tmp / 'profile'}",
            f"--screenshot={shot}", f"http://127.0.0.1:{screen.http_port}/"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    subprocess.run(args, capture_output=True, timeout=60, check=True)
    img = Image.open(shot).convert("RGB")
    assert img.size == (width, height)
    colours = img.getcolors(maxcolors=1 << 20)
    white = sum(n for n, c in colours if c == (255, 255, 255))
    ink = sum(n for n, c in colours if sum(c) < 3 * 60)
    # The tiles' white covers most of the screen and their digits are there in dark ink; a
    # page without its tiles is the grey of the background.
    assert white >= 0.5 * width * height, white / (width * height)
    assert ink >= 0.005 * width * height, ink / (width * height)


# (the query, the tiles shown, the words of the notice)
ONLY = [
    ("?only=sim1", {"sim1"}, ""),
    ("?only=sim2,dead", {"sim2", "dead"}, ""),
    ("?only=sim1,nosuch,<b>x", {"sim1"},
     "not on this gateway: nosuch, <b>x (it serves dead, sim1, sim2)"),
    ("?only=nosuch", set(), "not on this gateway: nosuch (it serves dead, sim1, sim2)"),
    ("?only=", {"dead", "sim1", "sim2"}, ""),
]


def test_only_shows_the_indicators_asked_for(screen_factory, browser):
    screen = screen_factory(3)
    for query, ids, notice in ONLY:
        status, body = raw_get(screen.http_port,
                               "/" + query.replace("<", "%3C").replace(">", "%3E"))
        assert status == "HTTP/1.1 200 OK" and "<b>" not in body, query
        browser.get(f"http://127.0.0.1:{screen.http_port}/{query}")
        assert wait_until(lambda: browser.execute_script(
            "return document.getElementById('link').textContent") == "live", 5)
        time.sleep(0.3)  # the stream's snapshot has every indicator: the page keeps to its own
        shown = {t.get_attribute("data-id")
                 for t in browser.find_elements(By.CSS_SELECTOR, "#tiles .tile")}
        assert shown == ids, query
        got = browser.find_elements(By.ID, "notice")
        assert (got[0].text if got else "") == notice, query


def test_an_indicator_added_at_a_reload_gets_a_tile_of_its_own(screen_factory, browser):
    """The script makes the new tile from the empty one served with the page, lays the grid out
    again for four, and fills it from the stream."""
    screen = screen_factory(3)
    viewport(browser, 1280, 800)
    browser.get(f"http://127.0.0.1:{screen.http_port}/")
    assert wait_until(lambda: browser.execute_script(
        "return document.getElementById('link').textContent") == "live", 5)
    text = screen.vxd.config.read_text()
    screen.vxd.config.write_text(text + f'[[indicator]]\nid = "more"\nname = "Silo 9 & co"\n'
                                        f'port = "tcp://127.0.0.1:{free_port()}"\n')
    screen.vxd.signal(signal.SIGHUP)
    assert wait_until(lambda: browser.find_elements(By.ID, "tile-more"), 10), \
        screen.vxd.log()[-1500:]
    assert wait_until(lambda: text_of(browser, "more", ".overlay") == "OFFLINE", 5)
    assert text_of(browser, "more", ".name") == "Silo 9 & co"
    assert text_of(browser, "more", ".since") == "no answer yet"
    assert [b.get_attribute("disabled") for b in
            browser.find_elements(By.CSS_SELECTOR, "#tile-more .keys button")] == ["true"] * 6
    g = browser.execute_script(GEOMETRY)
    assert len(g["tiles"]) == 4 and g["scroll"] == [1280, 800], g
    box = {"left": 0, "top": 0, "right": 1280, "bottom": 800}
    assert all(inside(t["tile"], box) and inside(t["weight"], t["tile"]) for t in g["tiles"]), g
    # Two by two now: each tile about a quarter of the screen.
    assert all(t["tile"]["width"] < 700 and t["tile"]["height"] < 420 for t in g["tiles"]), g
