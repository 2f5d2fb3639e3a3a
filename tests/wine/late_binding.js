// The server from JScript by name, against the simulator (address 1, status byte 0x35).
// usage: cscript //nologo late_binding.js <COM port number>
// The last line says "OK" only when every check ran and passed.
var fails = 0;
var port = parseInt(WScript.Arguments(0), 10);

function check(cond, what) {
  if (!cond) {
    WScript.Echo("FAIL: " + what);
    fails++;
  }
}

// The error number a call raised, 0 for none.
function errorOf(f) {
  try {
    f();
    return 0;
  } catch (e) {
    return e.number;
  }
}

var vx = new ActiveXObject("Vm4825X7_RS232.VX");
check(vx.ID == 1, "ID of a new object");
check(vx.WeightStr == "No data.", "WeightStr of a new object");
check(errorOf(function () { vx.UpdateWeightStr(); }) == -3, "UpdateWeightStr before Open");

check(errorOf(function () { vx.Open(port, 9600); }) == 0, "Open");
check(errorOf(function () { vx.UpdateWeightStr(); }) == 0, "UpdateWeightStr");
var w = vx.WeightStr;
check(w.length == 22 && w.substr(0, 5) == "D01KW", "WeightStr: " + w);
check(vx.ReadStr == w, "ReadStr");
check(vx.WriteStr == "D01KW\r\n", "WriteStr");
check(vx.IsStable == 1 && vx.IsZero == 0 && vx.IsTare == 1, "flags");
check(vx.IsGross == 0 && vx.IsHold == 1 && vx.IsLow == 0 && vx.IsHigh == 0, "more flags");

vx.bt_code = 3; vx.bt_final = 500; vx.bt_optional = 7; vx.bt_preliminary = 450;
vx.bt_fall = 20; vx.bt_over = 5; vx.bt_zeroband = 10;
// Known Wine difference: Wine 8's JScript ends the script on a VT_I8 result, so bt_under is
// only written here (the VBScript test reads it back).
WScript.Echo("note: known Wine difference: JScript cannot read the 64-bit bt_under");
check(errorOf(function () { vx.bt_under = 4294967301; }) == 0, "bt_under write above 2^32");
check(errorOf(function () { vx.DownloadBatchingSettings(); }) == 0, "DownloadBatchingSettings");
vx.bt_code = 0; vx.bt_final = 0;
check(errorOf(function () { vx.UploadBatchingSettings(); }) == 0, "UploadBatchingSettings");
check(vx.bt_code == 3 && vx.bt_final == 500, "batching read back");
check(vx.bt_optional == 7 && vx.bt_preliminary == 450 && vx.bt_fall == 20, "batching 2");
check(vx.bt_over == 5 && vx.bt_zeroband == 10, "batching 3");

check(vx.SystemSettings(4) == 0, "SystemSettings(4) indexed read");
// A call whose value is used: JScript then asks for the property as well as the method.
check(errorOf(function () { return vx.SystemSettings(0) + 1; }) == -6, "SystemSettings(0)");
check(errorOf(function () { vx.ID = 1000; }) == -2, "ID = 1000");
check(vx.ID == 1, "ID unchanged");
check(errorOf(function () { vx.WeightStr = "x"; }) == -5, "WeightStr write");
check(errorOf(function () { vx.IsStable = 1; }) != 0, "write of read-only IsStable");
check(errorOf(function () { vx.Open(); }) != 0, "Open without arguments");
vx.ID = 2;
check(errorOf(function () { vx.KeyNull(); }) == -4, "no reply at address 2");
check(errorOf(function () { vx.Close(); }) == 0, "Close");
vx = null;

WScript.Echo(fails == 0 ? "OK" : "FAILED " + fails);
