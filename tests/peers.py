"""What the Python tests that start servers share: a free local port, and whether a local
socket listens on one."""
import socket


_handed = set()


def free_port():
    """A port free now and not handed out before in this process: two calls in a row may get
    the same port from the kernel, and a vxd given it twice (Modbus and HTTP) rightly stops."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if port not in _handed:
            _handed.add(port)
            return port
    raise RuntimeError("no new free port in 100 tries")


def listening(port):
    """True once a local TCP socket listens on port (read from /proc: a probe connection would
    make ser2net open the device)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                    return True
    return False
