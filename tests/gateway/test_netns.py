"""Two gateways on two machines: each vxd in a network namespace of its own, the broker in a
third, all joined by a bridge in a fourth, with addresses of the test's own. Cutting one
gateway's link with nftables makes the broker publish its will in time while the other's topics
stay still; healing it brings every indicator back online with a fresh state. Needs root; the
namespaces and their traffic are the test's alone and are removed at the end."""
import json
import os
import subprocess
import threading
import time

import pytest

from conftest import VXD, Sim, wait_until

NET = "10.231.0"
KEEPALIVE = 5
# mosquitto 2.0 checks its clients' keepalives only every few seconds.
BROKER_CHECK_S = 5


def sh(*args, ns=None, check=True):
    cmd = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    return subprocess.run(cmd, check=check, capture_output=True, text=True)


class Lab:
    """The namespaces hub (the bridge), broker, gw1 and gw2."""

    def __init__(self):
        tag = f"vx{os.getpid() % 10000}"
        self.ns = {n: f"{tag}-{n}" for n in ("hub", "broker", "gw1", "gw2")}
        self.addr = {"broker": f"{NET}.1", "gw1": f"{NET}.2", "gw2": f"{NET}.3"}
        self.made = []
        try:
            for n in self.ns.values():
                sh("ip", "netns", "add", n)
                self.made.append(n)
            hub = self.ns["hub"]
            sh("ip", "link", "add", "br0", "type", "bridge", ns=hub)
            sh("ip", "link", "set", "br0", "up", ns=hub)
            for i, role in enumerate(("broker", "gw1", "gw2")):
                ns = self.ns[role]
                # Both ends made inside the hub, then one moved: nothing touches this machine's
                # own namespace.
                sh("ip", "link", "add", f"p{i}", "type", "veth", "peer", "name", f"e{i}", ns=hub)
                sh("ip", "link", "set", f"e{i}", "netns", ns, ns=hub)
                sh("ip", "link", "set", f"p{i}", "master", "br0", "up", ns=hub)
                sh("ip", "addr", "add", f"{self.addr[role]}/24", "dev", f"e{i}", ns=ns)
                sh("ip", "link", "set", f"e{i}", "up", ns=ns)
                sh("ip", "link", "set", "lo", "up", ns=ns)
        except Exception:
            self.close()
            raise

    def cut(self, role):
        ns = self.ns[role]
        sh("nft", "add", "table", "inet", "vxcut", ns=ns)
        for hook in ("input", "output"):
            sh("nft", "add", "chain", "inet", "vxcut", hook,
               f"{{ type filter hook {hook} priority 0 ; policy drop ; }}", ns=ns)
            sh("nft", "add", "rule", "inet", "vxcut", hook, f"{'iif' if hook == 'input' else 'oif'}",
               "lo", "accept", ns=ns)

    def heal(self, role):
        sh("nft", "delete", "table", "inet", "vxcut", ns=self.ns[role])

    def close(self):
        for n in reversed(self.made):
            sh("ip", "netns", "delete", n, check=False)
        self.made = []


class Proc:
    def __init__(self, ns, args, out):
        self.out = open(out, "w")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, *args], stdout=self.out,
                                     stderr=subprocess.STDOUT)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


@pytest.fixture
def lab():
    if os.geteuid() != 0:
        pytest.fail("the network namespace test needs root (CI runs the suites as root)")
    lab = Lab()
    yield lab
    lab.close()


def messages(path):
    out = []
    for line in path.read_text().splitlines():
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def test_two_gateways_a_cut_link_its_will_and_the_heal(lab, tmp, cleanup):
    procs = []
    try:
        conf = tmp / "broker.conf"
        conf.write_text(f"listener 1883 {lab.addr['broker']}\nallow_anonymous true\n"
                        "persistence false\n" + ("user root\n" if os.geteuid() == 0 else ""))
        procs.append(Proc(lab.ns["broker"], ["mosquitto", "-c", str(conf)], tmp / "broker.log"))
        consumer_log = tmp / "consumer.jsonl"
        consumer = Proc(lab.ns["broker"], ["/usr/bin/python3",
                                           str(os.path.join(os.path.dirname(__file__),
                                                            "netns_consumer.py")),
                                           lab.addr["broker"], "1883"], consumer_log)
        procs.append(consumer)
        assert wait_until(lambda: any(m["payload"] == "connected" for m in messages(consumer_log)),
                          10), (tmp / "broker.log").read_text()
        sims = {}
        for gw in ("gw1", "gw2"):
            inds = ""
            for k in (1, 2):
                s = Sim(tmp, f"{gw}s{k}")
                cleanup(s)
                sims[f"{gw}s{k}"] = s
                inds += f'[[indicator]]\nid = "s{k}"\nport = "{s.link}"\npoll_ms = 100\n'
            cfg = tmp / f"{gw}.toml"
            cfg.write_text(f'[gateway]\nname = "{gw}"\n[mqtt]\n'
                           f'url = "mqtt://{lab.addr["broker"]}:1883"\nkeepalive_s = {KEEPALIVE}\n'
                           + inds)
            procs.append(Proc(lab.ns[gw], [VXD, "--config", str(cfg)], tmp / f"{gw}.log"))

        def seen(topic, payload=None, since=0.0):
            return [m for m in messages(consumer_log) if m["topic"] == topic and m["t"] >= since
                    and (payload is None or m["payload"] == payload)]

        for gw in ("gw1", "gw2"):
            for k in (1, 2):
                assert wait_until(lambda: seen(f"vx/{gw}/s{k}/availability", "online"), 15), \
                    (tmp / f"{gw}.log").read_text()
        # Cut gw1 off. The broker publishes its will once it misses 1.5 keepalives.
        cut_at = time.monotonic()
        lab.cut("gw1")
        limit = 1.5 * KEEPALIVE + BROKER_CHECK_S + 5
        will = wait_until(lambda: seen("vx/gw1/status", "offline", cut_at), limit + 5)
        assert will, (tmp / "broker.log").read_text()[-2000:]
        took = will[0]["t"] - cut_at
        print(f"will after {took:.1f} s (limit {limit:.1f} s)")
        assert took < limit, took
        # gw2's status and availabilities did not move meanwhile.
        for topic in ("vx/gw2/status", "vx/gw2/s1/availability", "vx/gw2/s2/availability"):
            assert seen(topic, since=cut_at) == [], topic
        # gw1 kept polling while cut off.
        n = len(sims["gw1s1"].frames())
        time.sleep(1)
        assert len(sims["gw1s1"].frames()) > n + 3
        # Heal: gw1 connects again and publishes everything again.
        healed_at = time.monotonic()
        lab.heal("gw1")
        assert wait_until(lambda: seen("vx/gw1/status", "online", healed_at), 40), \
            (tmp / "gw1.log").read_text()
        for k in (1, 2):
            assert wait_until(lambda: seen(f"vx/gw1/s{k}/availability", "online", healed_at), 5)
            states = wait_until(lambda: seen(f"vx/gw1/s{k}/state", since=healed_at), 5)
            assert states and json.loads(states[-1]["payload"])["age_ms"] < 1000
        for topic in ("vx/gw2/status", "vx/gw2/s1/availability"):
            assert seen(topic, since=cut_at) == [], topic
    finally:
        for p in reversed(procs):
            p.stop()
    # The test's addresses never reached this machine's own namespace.
    assert NET not in subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
