"""vxd's security and systemd face: TLS with a CA and a server certificate made here, a wrong
CA refused; the password from password_file against mosquitto's own password file, a wrong
one refused and tried again, and never in a log; READY=1 and WATCHDOG=1 on NOTIFY_SOCKET."""
import os
import socket
import subprocess
import time

from conftest import Broker, Consumer, Sim, Vxd, toml_config, wait_until


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_ca(tmp, name):
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
            f"{name}.pem", "-days", "2", "-subj", f"/CN={name}", cwd=tmp)
    return tmp / f"{name}.pem"


def make_server_cert(tmp, ca):
    (tmp / "san.ext").write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
            "-subj", "/CN=127.0.0.1", cwd=tmp)
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "san.ext", cwd=tmp)
    return {"ca": tmp / f"{ca}.pem", "cert": tmp / "server.pem", "key": tmp / "server.key"}


def test_tls_with_the_right_ca_and_refused_with_a_wrong_one(tmp, cleanup):
    make_ca(tmp, "plant-ca")
    tls = make_server_cert(tmp, "plant-ca")
    other = make_ca(tmp, "other-ca")
    broker = Broker(tmp, tls=tls)
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    inds = [{"id": "a", "port": str(sim.link), "poll_ms": 50}]
    url = f"mqtts://127.0.0.1:{broker.port}"
    good = Vxd(tmp, toml_config(url, "gw", inds, f'ca_file = "{tls["ca"]}"\n'), name="good")
    cleanup(good)
    # The consumer speaks TLS too, with the same CA.
    import paho.mqtt.client as mqtt
    c = mqtt.Client(client_id="tls-consumer", protocol=mqtt.MQTTv5)
    c.tls_set(ca_certs=str(tls["ca"]))
    got = []
    c.on_message = lambda cl, u, m: got.append((m.topic, m.payload))
    c.on_connect = lambda cl, u, f, rc, p=None: cl.subscribe("vx/#", qos=1)
    c.connect("127.0.0.1", broker.port)
    c.loop_start()
    try:
        assert wait_until(lambda: ("vx/gw/a/availability", b"online") in got, 10), good.log()
        assert any(t == "vx/gw/a/state" for t, _ in got)
    finally:
        c.loop_stop()
        c.disconnect()
    good.stop()
    bad = Vxd(tmp, toml_config(url, "gw2", [], f'ca_file = "{other}"\n'), name="bad")
    cleanup(bad)
    assert wait_until(lambda: "TLS with " + url + " failed" in bad.log(), 10), bad.log()
    line = [l for l in bad.log().splitlines() if "TLS with" in l][0]
    assert "certificate verify failed" in line and "check [mqtt] ca_file" in line, line
    assert "trying again in" in line


def test_password_from_its_file_a_wrong_one_refused_and_retried_and_never_logged(tmp, cleanup):
    secret = "Plant-Secret-4711"
    passwd = tmp / "mosquitto.passwd"
    subprocess.run(["mosquitto_passwd", "-c", "-b", str(passwd), "vxd", secret], check=True)
    subprocess.run(["mosquitto_passwd", "-b", str(passwd), "reader", "reader-pw"], check=True)
    broker = Broker(tmp, extra=f"allow_anonymous false\npassword_file {passwd}")
    cleanup(broker)
    sim = Sim(tmp, "a")
    cleanup(sim)
    (tmp / "right.pw").write_text(secret + "\n")
    (tmp / "wrong.pw").write_text("not-" + secret + "\n")
    inds = [{"id": "a", "port": str(sim.link), "poll_ms": 50}]
    url = f"mqtt://127.0.0.1:{broker.port}"
    import paho.mqtt.client as mqtt
    c = mqtt.Client(client_id="reader", protocol=mqtt.MQTTv5)
    c.username_pw_set("reader", "reader-pw")
    got = []
    c.on_message = lambda cl, u, m: got.append((m.topic, m.payload))
    c.on_connect = lambda cl, u, f, rc, p=None: cl.subscribe("vx/#", qos=1)
    c.connect("127.0.0.1", broker.port)
    c.loop_start()
    right = wrong = None
    try:
        right = Vxd(tmp, toml_config(url, "gw", inds,
                                     'username = "vxd"\npassword_file = "right.pw"\n'),
                    name="right")
        cleanup(right)
        assert wait_until(lambda: ("vx/gw/a/availability", b"online") in got, 10), right.log()
        right.stop()
        wrong = Vxd(tmp, toml_config(url, "gw2", [],
                                     'username = "vxd"\npassword_file = "wrong.pw"\n'),
                    name="wrong")
        cleanup(wrong)
        # mosquitto says "Not authorized" where MQTT 5 also has "Bad user name or password".
        refused = "refused the login (Not authorized); check [mqtt] username and " \
                  "password_file; trying again in"
        assert wait_until(lambda: wrong.log().count(refused) >= 3, 10), wrong.log()
        # The waits between attempts grow.
        waits = [float(l.rsplit("trying again in ", 1)[1].split()[0])
                 for l in wrong.log().splitlines() if refused in l]
        assert waits == sorted(waits) and waits[-1] > waits[0], waits
        assert ("vx/gw2/status", b"online") not in got
    finally:
        c.loop_stop()
        c.disconnect()
        for v in (right, wrong):
            if v:
                v.stop()
        broker.stop()
    for log in (right.logfile, wrong.logfile, broker.log):
        assert secret not in log.read_text(), log


def test_sd_notify_ready_and_watchdog_even_while_the_broker_is_away(tmp, cleanup):
    from conftest import free_port
    path = tmp / "notify.sock"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.settimeout(5)
    sim = Sim(tmp, "a")
    cleanup(sim)
    # No WATCHDOG_PID: a watchdog for whoever reads the socket, as systemd sets it for vxd.
    env = {"NOTIFY_SOCKET": str(path), "WATCHDOG_USEC": "400000", "WATCHDOG_PID": None}
    vxd = Vxd(tmp, toml_config(f"mqtt://127.0.0.1:{free_port()}", "gw",
                               [{"id": "a", "port": str(sim.link)}]), env=env)
    cleanup(vxd)
    got = []
    start = time.monotonic()
    try:
        while time.monotonic() - start < 3 and got.count("WATCHDOG=1") < 4:
            got.append(sock.recv(4096).decode())
    finally:
        sock.close()
    assert got and got[0].startswith("READY=1"), got
    assert got.count("WATCHDOG=1") >= 4, (got, vxd.log())
