' Bad late-bound input from VBScript: every statement below must raise an error and leave the
' object as it was. Prints each error number, then OK when all held.
' usage: cscript //nologo bad_input.vbs
Option Explicit
Dim o, n, failures, current, before
Set o = CreateObject("Vm4825X7_RS232.VX")
o.ID = 5
o.bt_code = 3
o.bt_under = -5
o.SystemSettings(4) = 7
failures = 0

Function State()
  Dim s, k
  s = o.ID & "|" & o.bt_code & "|" & o.bt_final & "|" & o.bt_under & "|" & o.IsStable & "|" & _
      o.WriteStr & "|" & o.ReadStr & "|" & o.WeightStr
  For Each k In Array(1, 4, 18, 52)
    s = s & "|" & o.SystemSettings(k)
  Next
  State = s
End Function

Sub Try(name)
  current = name
  before = State()
End Sub

' Wine's own programs stand in the system folder; there the known Wine differences hold.
Dim fso, onWine
Set fso = CreateObject("Scripting.FileSystemObject")
onWine = fso.FileExists(fso.GetSpecialFolder(1) & "\winecfg.exe")

' extra: the statement passes an extra argument, which Windows refuses and Wine's type library
' takes: a known Wine difference, with no error there.
Sub Check(code, extra)
  If extra And onWine Then
    If code = 0 Then
      WScript.Echo "note: known Wine difference: no error for " & current
    Else
      WScript.Echo "FAIL: error " & code & " for " & current & ", which Wine let through"
      failures = failures + 1
    End If
  ElseIf code = 0 Then
    WScript.Echo "FAIL: no error for " & current
    failures = failures + 1
  Else
    WScript.Echo current & ": error " & code
  End If
  If State() <> before Then
    WScript.Echo "FAIL: state changed by " & current & ": " & State()
    failures = failures + 1
  End If
End Sub

On Error Resume Next
Try "ID = ""abc""" : Err.Clear : o.ID = "abc" : Check Err.Number, False
Try "ID = Array(1, 2)" : Err.Clear : o.ID = Array(1, 2) : Check Err.Number, False
Try "ID = Nothing" : Err.Clear : o.ID = Nothing : Check Err.Number, False
Try "ID = Null" : Err.Clear : o.ID = Null : Check Err.Number, False
Try "ID = Empty" : Err.Clear : o.ID = Empty : Check Err.Number, False
Try "ID = 1E10" : Err.Clear : o.ID = 1E10 : Check Err.Number, False
Try "ID = ""99999999999""" : Err.Clear : o.ID = "99999999999" : Check Err.Number, False
Try "bt_code = ""x1""" : Err.Clear : o.bt_code = "x1" : Check Err.Number, False
Try "bt_under = ""abc""" : Err.Clear : o.bt_under = "abc" : Check Err.Number, False
Try "bt_under = 1E30" : Err.Clear : o.bt_under = 1E30 : Check Err.Number, False
Try "SystemSettings(""four"") = 1" : Err.Clear : o.SystemSettings("four") = 1 : Check Err.Number, False
Try "SystemSettings(4) = Array(1)" : Err.Clear : o.SystemSettings(4) = Array(1) : Check Err.Number, False
Try "SystemSettings(11) = 1" : Err.Clear : o.SystemSettings(11) = 1 : Check Err.Number, False
Try "n = SystemSettings()" : Err.Clear : n = o.SystemSettings() : Check Err.Number, False
Try "BatchingSetCurrent ""abc""" : Err.Clear : o.BatchingSetCurrent "abc" : Check Err.Number, False
Try "BatchingSetCurrent 1E12" : Err.Clear : o.BatchingSetCurrent 1E12 : Check Err.Number, False
Try "Open" : Err.Clear : o.Open : Check Err.Number, False
Try "Open 1" : Err.Clear : o.Open 1 : Check Err.Number, False
Try "BatchingSetCurrent" : Err.Clear : o.BatchingSetCurrent : Check Err.Number, False
Try "Close 1" : Err.Clear : o.Close 1 : Check Err.Number, True
Try "Open = 1" : Err.Clear : o.Open = 1 : Check Err.Number, False
Try "UpdateWeightStr = 1" : Err.Clear : o.UpdateWeightStr = 1 : Check Err.Number, False
Try "ReadStr = ""x""" : Err.Clear : o.ReadStr = "x" : Check Err.Number, False
Try "WeightStr = ""x""" : Err.Clear : o.WeightStr = "x" : Check Err.Number, False
Try "NoSuchMember" : Err.Clear : o.NoSuchMember : Check Err.Number, False
Try "n = NoSuchMember" : Err.Clear : n = o.NoSuchMember : Check Err.Number, False
Try "NoSuchMember = 1" : Err.Clear : o.NoSuchMember = 1 : Check Err.Number, False
On Error GoTo 0

If failures = 0 Then
  WScript.Echo "OK"
Else
  WScript.Echo failures & " failed"
End If
