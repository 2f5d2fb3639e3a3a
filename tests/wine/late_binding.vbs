' The server from VBScript by name, against the simulator (address 1, status byte 0x35).
' usage: cscript //nologo late_binding.vbs <COM port number>
' A runtime error would end the script silently with exit code 0, so the last line says "OK"
' only when every check ran and passed.
Option Explicit
Dim fails, port, vx, v, n
fails = 0
port = CLng(WScript.Arguments(0))

Sub Check(cond, what)
  If Not cond Then
    WScript.Echo "FAIL: " & what
    fails = fails + 1
  End If
End Sub

' The error a statement raised: 0 for none, the member's result code for a failing member.
Function ErrOf()
  ErrOf = Err.Number
  Err.Clear
End Function

Set vx = CreateObject("Vm4825X7_RS232.VX")
Check vx.ID = 1, "ID of a new object"
Check vx.WeightStr = "No data.", "WeightStr of a new object"

On Error Resume Next
vx.UpdateWeightStr
Check ErrOf() = -3, "UpdateWeightStr before Open"

' The typical request.
vx.Open port, 9600
Check ErrOf() = 0, "Open"
vx.UpdateWeightStr
Check ErrOf() = 0, "UpdateWeightStr"
v = vx.WeightStr
Check Len(v) = 22 And Left(v, 5) = "D01KW", "WeightStr after UpdateWeightStr: " & v
Check InStr(v, "12.50") > 0, "weight text in WeightStr"
Check vx.ReadStr = v, "ReadStr"
Check vx.WriteStr = "D01KW" & vbCrLf, "WriteStr"
Check vx.IsStable = 1, "IsStable"
Check vx.IsZero = 0 And vx.IsTare = 1 And vx.IsGross = 0 And vx.IsHold = 1, "flags 0 to 3"
Check vx.IsLow = 0 And vx.IsHigh = 0, "flags 4 and 5"

' Every batching property by name, down to the indicator and back.
vx.bt_code = 3 : vx.bt_final = 500 : vx.bt_optional = 7 : vx.bt_preliminary = 450
vx.bt_fall = 20 : vx.bt_over = 5 : vx.bt_under = -5 : vx.bt_zeroband = 10
Check ErrOf() = 0, "batching writes"
vx.DownloadBatchingSettings
Check ErrOf() = 0, "DownloadBatchingSettings"
vx.bt_code = 0 : vx.bt_final = 0 : vx.bt_optional = 0 : vx.bt_preliminary = 0
vx.bt_fall = 0 : vx.bt_over = 0 : vx.bt_under = 0 : vx.bt_zeroband = 0
vx.UploadBatchingSettings
Check ErrOf() = 0, "UploadBatchingSettings"
Check vx.bt_code = 3 And vx.bt_final = 500 And vx.bt_optional = 7, "batching read back 1"
Check vx.bt_preliminary = 450 And vx.bt_fall = 20 And vx.bt_over = 5, "batching read back 2"
Check vx.bt_under = -5 And vx.bt_zeroband = 10, "batching read back 3"

' bt_under is 64 bits wide on the interface and keeps the low 32 bits.
vx.bt_under = 4294967301
Check ErrOf() = 0, "bt_under write above 2^32"
Check vx.bt_under = 5, "bt_under 2^32 + 5 reads 5: " & vx.bt_under
vx.bt_under = 2147483648
Check vx.bt_under = -2147483648, "bt_under 2^31 reads -2^31"

' System settings, indexed.
vx.SystemSettings(4) = 12
vx.SystemSettings(52) = 1
Check ErrOf() = 0, "SystemSettings writes"
vx.DownloadSystemSettings
Check ErrOf() = 0, "DownloadSystemSettings"
vx.SystemSettings(4) = 0
vx.SystemSettings(52) = 0
vx.UploadSystemSettings
Check ErrOf() = 0, "UploadSystemSettings"
Check vx.SystemSettings(4) = 12 And vx.SystemSettings(52) = 1, "SystemSettings read back"
v = vx.SystemSettings(0)
Check ErrOf() = -6, "SystemSettings(0)"
vx.SystemSettings(11) = 1
Check ErrOf() = -6, "SystemSettings(11) write"

' Keys and batching control.
vx.KeyNull : vx.KeyTare : vx.PrintBatching : vx.PrintResult : vx.BatchingEnd
Check ErrOf() = 0, "keys"
vx.BatchingSetCurrent 2
Check ErrOf() = 0, "BatchingSetCurrent"
Check Left(vx.WriteStr, 5) = "D01HE", "BatchingSetCurrent frame"

' Negative result codes arrive as Err.Number, with nothing else.
vx.ID = 0
n = Err.Number
Check n = -2, "ID = 0 gives -2, got " & n
Check Err.Description = "", "no description with -2: " & Err.Description
Err.Clear
Check vx.ID = 1, "ID unchanged after -2"
vx.WeightStr = "x"
Check ErrOf() = -5, "WeightStr write"
vx.ID = 2
vx.UpdateWeightStr
Check ErrOf() = -4, "no reply at address 2"
vx.ID = 1

' The type information refuses writes the interface does not have, and bad arguments.
vx.IsStable = 1
Check ErrOf() <> 0, "write of read-only IsStable"
vx.ReadStr = "x"
Check ErrOf() <> 0, "write of read-only ReadStr"
vx.Open "not a number", 9600
Check ErrOf() <> 0, "Open with a text port number"
vx.Open 1
Check ErrOf() <> 0, "Open with one argument"

vx.Close
Check ErrOf() = 0, "Close"
On Error GoTo 0
Set vx = Nothing

If fails = 0 Then
  WScript.Echo "OK"
Else
  WScript.Echo "FAILED " & fails
End If
