// Bad late-bound input from JScript: every statement below must throw and leave the object as
// it was. Prints each error number, then OK when all held.
// usage: cscript //nologo bad_input.js
var o = new ActiveXObject("Vm4825X7_RS232.VX");
o.ID = 5;
o.bt_code = 3;
o.bt_under = -5;
var failures = 0;

// Without bt_under: Wine's JScript ends the script on any use of a VT_I8 value (typeof, String,
// arithmetic); the C++ and VBScript programs cover it.
function state() {
  var s = [o.ID, o.bt_code, o.bt_final, o.IsStable, o.WriteStr, o.ReadStr, o.WeightStr];
  var numbers = [1, 4, 18, 52];
  for (var i = 0; i < numbers.length; i++) s.push(o.SystemSettings(numbers[i]));
  return s.join("|");
}

// Wine's own programs stand in the system folder; there the known Wine differences hold.
var fso = new ActiveXObject("Scripting.FileSystemObject");
var onWine = fso.FileExists(fso.GetSpecialFolder(1) + "\\winecfg.exe");

// wine: why Wine lets the statement through without an error, where Windows raises one: a
// known Wine difference, with no error there.
function attempt(name, f, wine) {
  var before = state();
  var code = 0;
  try {
    f();
  } catch (e) {
    code = e.number;
  }
  if (wine && onWine) {
    if (code === 0) {
      WScript.Echo("note: known Wine difference: no error for " + name + " (" + wine + ")");
    } else {
      WScript.Echo("FAIL: error " + code + " for " + name + ", which Wine let through");
      failures++;
    }
  } else if (code === 0) {
    WScript.Echo("FAIL: no error for " + name);
    failures++;
  } else {
    WScript.Echo(name + ": error " + code);
  }
  if (state() !== before) {
    WScript.Echo("FAIL: state changed by " + name + ": " + state());
    failures++;
  }
}

var x;
attempt('ID = "abc"', function () { o.ID = "abc"; });
// A JScript array is an object whose value is its text: [1, 2] reads as "1,2", which the
// conversion takes for 12 (a thousands separator), a valid address. Text that is no number:
attempt('ID = [1, "x"]', function () { o.ID = [1, "x"]; });
attempt("ID = null", function () { o.ID = null; });
attempt("ID = undefined", function () { o.ID = undefined; });
attempt("ID = 1e10", function () { o.ID = 1e10; });
attempt('ID = "99999999999"', function () { o.ID = "99999999999"; });
attempt('bt_code = "x1"', function () { o.bt_code = "x1"; });
attempt("bt_code = {}", function () { o.bt_code = {}; });
attempt("bt_under = 1e30", function () { o.bt_under = 1e30; });
attempt('SystemSettings("four")', function () { x = o.SystemSettings("four"); });
attempt("SystemSettings()", function () { x = o.SystemSettings(); });
attempt("SystemSettings(11)", function () { x = o.SystemSettings(11); });
attempt('BatchingSetCurrent("abc")', function () { o.BatchingSetCurrent("abc"); });
attempt("BatchingSetCurrent(1e12)", function () { o.BatchingSetCurrent(1e12); });
attempt("Open()", function () { o.Open(); });
attempt("Open(1)", function () { o.Open(1); });
attempt("BatchingSetCurrent()", function () { o.BatchingSetCurrent(); });
attempt("Close(1)", function () { o.Close(1); }, "the type library's Invoke takes extra arguments");
attempt("Open = 1", function () { o.Open = 1; });
attempt("UpdateWeightStr = 1", function () { o.UpdateWeightStr = 1; });
attempt('ReadStr = "x"', function () { o.ReadStr = "x"; });
attempt('WeightStr = "x"', function () { o.WeightStr = "x"; });
attempt("NoSuchMember()", function () { o.NoSuchMember(); });
attempt("x = NoSuchMember", function () { x = o.NoSuchMember; },
        "JScript reads an unknown name as undefined");
attempt("NoSuchMember = 1", function () { o.NoSuchMember = 1; });

WScript.Echo(failures === 0 ? "OK" : failures + " failed");
