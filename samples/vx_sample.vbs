' The indicator from VBScript: the typical request (the weight and its flags), the remote keys,
' and both parameter records fetched from the indicator, changed and sent back.
'
' usage: cscript //nologo vx_sample.vbs [port number] [baud rate]
' Prints "sample done" last and exits 0; on a failure it names the member and its result code
' (see the result codes in the documentation) and exits 1.
Option Explicit

Dim port, rate, vx
port = 1
rate = 9600
If WScript.Arguments.Count > 0 Then port = CLng(WScript.Arguments(0))
If WScript.Arguments.Count > 1 Then rate = CLng(WScript.Arguments(1))

' A member's negative result code arrives as Err.Number; check it after every call.
On Error Resume Next

Set vx = CreateObject("Vm4825X7_RS232.VX")
If Err.Number <> 0 Then
  WScript.Echo "CreateObject failed with " & Hex(Err.Number) & ": is the DLL registered?"
  WScript.Quit 1
End If

' An error inside a Sub goes back to the caller, whose Resume Next would skip the rest of the
' Sub: so the code is kept first, and reading the last frame may fail without hiding it.
Sub Check(what)
  Dim code, frame
  If Err.Number = 0 Then Exit Sub
  code = Err.Number
  Err.Clear
  On Error Resume Next
  frame = Visible(vx.WriteStr)
  WScript.Echo what & " failed with result code " & code & " (last frame sent: " & frame & ")"
  vx.Close
  WScript.Quit 1
End Sub

' Control bytes of a frame as <0d> and the like, so that the log stays one line.
Function Visible(text)
  Dim i, c, out
  out = ""
  For i = 1 To Len(text)
    c = Mid(text, i, 1)
    If Asc(c) < 32 Then
      out = out & "<" & Right("0" & Hex(Asc(c)), 2) & ">"
    Else
      out = out & c
    End If
  Next
  Visible = out
End Function

vx.ID = 1
Check "ID"
vx.Open port, rate
Check "Open COM" & port

' The typical request: fetch the weight reply, then read the weight and the flags from it.
vx.UpdateWeightStr
Check "UpdateWeightStr"
WScript.Echo "weight: " & Visible(vx.WeightStr)
Check "WeightStr"
WScript.Echo "flags: stable=" & vx.IsStable & " zero=" & vx.IsZero & " tare=" & vx.IsTare & _
             " gross=" & vx.IsGross & " hold=" & vx.IsHold & " low=" & vx.IsLow & _
             " high=" & vx.IsHigh
Check "the flags"

' The keys, pressed remotely; WriteStr shows the frame that went out.
vx.KeyTare
Check "KeyTare"
WScript.Echo "tare: " & Visible(vx.WriteStr)
Check "WriteStr"
vx.UpdateWeightStr
Check "UpdateWeightStr"
WScript.Echo "after tare: tare=" & vx.IsTare & " gross=" & vx.IsGross
Check "the flags"
vx.KeyNull
Check "KeyNull"
vx.BatchingSetCurrent 3
Check "BatchingSetCurrent"
WScript.Echo "select: " & Visible(vx.WriteStr)
Check "WriteStr"
vx.BatchingStart
Check "BatchingStart"
vx.BatchingEnd
Check "BatchingEnd"
vx.PrintResult
Check "PrintResult"

' The batching record: upload (indicator to object), change a value, download it back.
vx.UploadBatchingSettings
Check "UploadBatchingSettings"
WScript.Echo "batching: code=" & vx.bt_code & " final=" & vx.bt_final & " optional=" & _
             vx.bt_optional & " preliminary=" & vx.bt_preliminary & " fall=" & vx.bt_fall & _
             " over=" & vx.bt_over & " under=" & vx.bt_under & " zeroband=" & vx.bt_zeroband
Check "the batching record"
vx.bt_final = 1500
vx.bt_preliminary = 1400
Check "the batching record"
vx.DownloadBatchingSettings
Check "DownloadBatchingSettings"
vx.bt_final = 0
Check "bt_final"
vx.UploadBatchingSettings
Check "UploadBatchingSettings"
WScript.Echo "batching after download: final=" & vx.bt_final & " preliminary=" & vx.bt_preliminary
Check "the batching record"

' The system settings record: 24 numbered values, indexed by their setting number.
vx.UploadSystemSettings
Check "UploadSystemSettings"
Dim numbers, n, line
numbers = Array(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 19, 20, 21, 22, 23, 24, 40, 41, 42, 43, 50, 51, 52)
line = "system:"
For Each n In numbers
  line = line & " " & n & "=" & vx.SystemSettings(n)
Next
Check "SystemSettings"
WScript.Echo line
vx.SystemSettings(4) = 12
Check "SystemSettings(4)"
vx.DownloadSystemSettings
Check "DownloadSystemSettings"
vx.SystemSettings(4) = 0
Check "SystemSettings(4)"
vx.UploadSystemSettings
Check "UploadSystemSettings"
WScript.Echo "system after download: 4=" & vx.SystemSettings(4)
Check "SystemSettings(4)"

' A setting number that does not exist is refused with -6.
Dim unused
unused = vx.SystemSettings(11)
WScript.Echo "setting 11: result code " & Err.Number
Err.Clear

vx.Close
Check "Close"
Set vx = Nothing
WScript.Echo "sample done"
WScript.Quit 0
