// The indicator from JScript: the typical request (the weight and its flags), the remote keys,
// and both parameter records fetched from the indicator, changed and sent back.
//
// usage: cscript //nologo vx_sample.js [port number] [baud rate]
// Prints "sample done" last and exits 0; on a failure it names the member and its result code
// (see the result codes in the documentation) and exits 1.

var args = WScript.Arguments;
var port = args.length > 0 ? parseInt(args(0), 10) : 1;
var rate = args.length > 1 ? parseInt(args(1), 10) : 9600;

var vx;
try {
  vx = new ActiveXObject("Vm4825X7_RS232.VX");
} catch (e) {
  WScript.Echo("creating Vm4825X7_RS232.VX failed with " + hex(e.number) +
               ": is the DLL registered?");
  WScript.Quit(1);
}

function hex(n) {
  return "0x" + (n < 0 ? n + 0x100000000 : n).toString(16);
}

// Control bytes of a frame as <0d> and the like, so that the log stays one line.
function visible(text) {
  var out = "";
  for (var i = 0; i < text.length; ++i) {
    var c = text.charCodeAt(i);
    out += c < 32 ? "<" + (c < 16 ? "0" : "") + c.toString(16) + ">" : text.charAt(i);
  }
  return out;
}

// A member's negative result code arrives as the number of the exception it throws.
function step(what, call) {
  try {
    return call();
  } catch (e) {
    WScript.Echo(what + " failed with result code " + e.number + " (last frame sent: " +
                 visible(vx.WriteStr) + ")");
    try { vx.Close(); } catch (ignored) {}
    WScript.Quit(1);
  }
}

step("ID", function () { vx.ID = 1; });
step("Open COM" + port, function () { vx.Open(port, rate); });

// The typical request: fetch the weight reply, then read the weight and the flags from it.
step("UpdateWeightStr", function () { vx.UpdateWeightStr(); });
WScript.Echo("weight: " + visible(vx.WeightStr));
WScript.Echo("flags: stable=" + vx.IsStable + " zero=" + vx.IsZero + " tare=" + vx.IsTare +
             " gross=" + vx.IsGross + " hold=" + vx.IsHold + " low=" + vx.IsLow +
             " high=" + vx.IsHigh);

// The keys, pressed remotely; WriteStr shows the frame that went out.
step("KeyTare", function () { vx.KeyTare(); });
WScript.Echo("tare: " + visible(vx.WriteStr));
step("UpdateWeightStr", function () { vx.UpdateWeightStr(); });
WScript.Echo("after tare: tare=" + vx.IsTare + " gross=" + vx.IsGross);
step("KeyNull", function () { vx.KeyNull(); });
step("BatchingSetCurrent", function () { vx.BatchingSetCurrent(3); });
WScript.Echo("select: " + visible(vx.WriteStr));
step("BatchingStart", function () { vx.BatchingStart(); });
step("BatchingEnd", function () { vx.BatchingEnd(); });
step("PrintResult", function () { vx.PrintResult(); });

// The batching record: upload (indicator to object), change a value, download it back.
// bt_under is a 64-bit integer, a type JScript cannot hold: read it from VBScript or C++.
step("UploadBatchingSettings", function () { vx.UploadBatchingSettings(); });
WScript.Echo("batching: code=" + vx.bt_code + " final=" + vx.bt_final + " optional=" +
             vx.bt_optional + " preliminary=" + vx.bt_preliminary + " fall=" + vx.bt_fall +
             " over=" + vx.bt_over + " zeroband=" + vx.bt_zeroband);
vx.bt_final = 1500;
vx.bt_preliminary = 1400;
step("DownloadBatchingSettings", function () { vx.DownloadBatchingSettings(); });
vx.bt_final = 0;
step("UploadBatchingSettings", function () { vx.UploadBatchingSettings(); });
WScript.Echo("batching after download: final=" + vx.bt_final + " preliminary=" +
             vx.bt_preliminary);

// The system settings record: 24 numbered values, indexed by their setting number. JScript
// cannot assign to an indexed property, so SystemSettings is written from VBScript only.
step("UploadSystemSettings", function () { vx.UploadSystemSettings(); });
var numbers = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52];
var line = "system:";
for (var i = 0; i < numbers.length; ++i) line += " " + numbers[i] + "=" + vx.SystemSettings(numbers[i]);
WScript.Echo(line);
step("DownloadSystemSettings", function () { vx.DownloadSystemSettings(); });

// A setting number that does not exist is refused with -6.
try {
  var unused = vx.SystemSettings(11);
  WScript.Echo("setting 11: result code 0");
} catch (e) {
  WScript.Echo("setting 11: result code " + e.number);
}

step("Close", function () { vx.Close(); });
vx = null;
WScript.Echo("sample done");
WScript.Quit(0);
