"""The live page in headless Chromium driven by selenium: the weight follows the simulator
within one poll and 100 ms, offline and "stale for N s" show when the simulator dies, the
symbols in place of the digits, and the keys only with a token."""
import os
import shutil
import signal
import tempfile
import time
from pathlib import Path

import pytest
from selenium import webdriver
from selenium.webdriver.common.by import By

from conftest import key_frames, wait_until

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
    assert text_of(browser, "a", ".avail") == "ONLINE"
    # b dies: its tile says offline, then how long its value is stale; a stays online.
    plant.sims["b"].kill()
    assert wait_until(lambda: text_of(browser, "b", ".avail") == "OFFLINE", 5)
    assert wait_until(lambda: text_of(browser, "b", ".stale").startswith("stale for "), 3)
    first = int(text_of(browser, "b", ".stale").split()[2])
    assert wait_until(lambda: int(text_of(browser, "b", ".stale").split()[2]) >= first + 2, 5)
    assert text_of(browser, "a", ".avail") == "ONLINE" and text_of(browser, "a", ".stale") == ""
    shot = os.environ.get("VXD_SCREENSHOT")
    if shot:
        browser.save_screenshot(shot)


def test_keys_with_a_token_press_through_the_request_path(plant_factory, browser):
    plant = plant_factory(token=TOKEN, poll_ms=100)
    open_page(browser, plant)
    buttons = browser.find_elements(By.CSS_SELECTOR, "#tile-a .keys button")
    assert [b.get_attribute("data-key") for b in buttons] == \
        ["null", "tare", "print-batching", "print-result", "start", "end"]
    tare = browser.find_element(By.CSS_SELECTOR, '#tile-a button[data-key="tare"]')
    # Without the token typed, the press is refused and nothing reaches the line.
    tare.click()
    assert wait_until(lambda: "Bearer" in text_of(browser, "a", ".answer"), 5), \
        text_of(browser, "a", ".answer")
    assert key_frames(plant.sims["a"]) == []
    browser.find_element(By.ID, "token").send_keys(TOKEN)
    tare.click()
    assert wait_until(lambda: text_of(browser, "a", ".answer") == "tare: done", 5), \
        text_of(browser, "a", ".answer")
    assert key_frames(plant.sims["a"]) == ["KT"]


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
