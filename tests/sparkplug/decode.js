// Decodes Sparkplug B payloads with the npm package sparkplug-payload: one payload in hex per
// line on standard input, its decoding as one line of JSON on standard output (64-bit numbers
// as decimal strings, so that none loses a digit).
const prefix = process.env.VX_NODE_PREFIX || "/opt/vx-test/node";
const spb = require(prefix + "/node_modules/sparkplug-payload").get("spBv1.0");
const Long = require(prefix + "/node_modules/long");

const isLong = (v) => v !== null && typeof v === "object" && "low" in v && "high" in v &&
    "unsigned" in v;

require("readline").createInterface({ input: process.stdin }).on("line", (line) => {
  let out;
  try {
    const payload = spb.decodePayload(Buffer.from(line.trim(), "hex"));
    out = JSON.stringify(payload, (key, value) =>
      isLong(value) ? Long.fromBits(value.low, value.high, value.unsigned).toString() : value);
  } catch (e) {
    out = JSON.stringify({ error: String(e) });
  }
  process.stdout.write(out + "\n");
});
