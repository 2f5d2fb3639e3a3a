"""The weight exchange as a Python user would write it with pyserial: prints the time of each
exchange in milliseconds, one per line. Arguments: device path or pyserial URL (rfc2217://...),
number of exchanges."""
import sys
import time

import serial


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    # The total time-out of a 30-byte read (20 x 30 + 20 ms) and the 20 ms gap between bytes.
    port = serial.serial_for_url(path, 9600, timeout=0.62, inter_byte_timeout=0.02)
    port.reset_input_buffer()
    for _ in range(count):
        start = time.monotonic()
        port.write(b"D01KW\r\n")
        reply = port.read(30)
        elapsed = (time.monotonic() - start) * 1000.0
        if len(reply) != 22:
            print(f"pyserial: reply of {len(reply)} bytes", file=sys.stderr)
            sys.exit(1)
        print(f"{elapsed:.3f}")
    port.close()


main()
