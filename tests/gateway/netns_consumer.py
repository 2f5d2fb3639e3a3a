"""A paho-mqtt consumer run inside a network namespace: one JSON line per message on standard
output, {"t": monotonic seconds, "topic", "payload", "retain"}, until killed.

usage: netns_consumer.py HOST PORT"""
import json
import sys
import time

import paho.mqtt.client as mqtt


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    c = mqtt.Client(client_id=f"netns-consumer-{time.monotonic_ns()}", protocol=mqtt.MQTTv5)

    def on_connect(client, userdata, flags, rc, properties=None):
        client.subscribe("vx/#", qos=1)
        print(json.dumps({"t": time.monotonic(), "topic": "", "payload": "connected"}),
              flush=True)

    def on_message(client, userdata, msg):
        print(json.dumps({"t": time.monotonic(), "topic": msg.topic,
                          "payload": msg.payload.decode(errors="replace"),
                          "retain": bool(msg.retain)}), flush=True)

    c.on_connect = on_connect
    c.on_message = on_message
    for _ in range(100):
        try:
            c.connect(host, port, keepalive=10)
            break
        except OSError:
            time.sleep(0.1)
    c.loop_forever()


if __name__ == "__main__":
    main()
