"""The job of vxd for one indicator as a user would write it without vxd: pyserial polls the
weight, paho-mqtt publishes it retained when it changes. Runs until SIGTERM; prints the number
of polls it made on exit.

usage: pyserial_mqtt_gateway.py DEVICE BROKER_PORT TOPIC"""
import json
import signal
import sys

import paho.mqtt.client as mqtt
import serial

running = True


def stop(*_):
    global running
    running = False


def main():
    device, port, topic = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    signal.signal(signal.SIGTERM, stop)
    client = mqtt.Client(client_id="pyserial-gateway", protocol=mqtt.MQTTv5)
    client.connect("127.0.0.1", port)
    client.loop_start()
    line = serial.serial_for_url(device, 9600, timeout=0.62)
    last = None
    polls = 0
    while running:
        line.write(b"D01KW\r\n")
        reply = line.read_until(b"\n", 30)  # the reply ends with CR LF
        polls += 1
        if len(reply) != 22:
            continue
        text = reply.decode("latin-1")
        if text != last:
            last = text
            status = reply[7]
            value = text[9:20].split()
            client.publish(topic, json.dumps({"weight": text, "value": value[0] if value else None,
                                              "stable": int(not status & 0x40)}), qos=1,
                           retain=True)
    client.loop_stop()
    print(polls, flush=True)


main()
