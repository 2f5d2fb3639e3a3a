' Property reads from VBScript, a single-threaded apartment client: IsStable read n times, and a
' VBScript function called m times as the plain call beside it. Prints one line of figures.
' usage: cscript //nologo property_read.vbs n m
Option Explicit
Dim n, m, vx, i, v, t0, t1, t2

Function Plain()
  Plain = 1
End Function

n = CLng(WScript.Arguments(0))
m = CLng(WScript.Arguments(1))
Set vx = CreateObject("Vm4825X7_RS232.VX")
v = vx.IsStable
t0 = Timer
For i = 1 To n
  v = vx.IsStable
Next
t1 = Timer
For i = 1 To m
  v = Plain()
Next
t2 = Timer
WScript.Echo "vbs reads " & n & " seconds " & CStr(t1 - t0) & " calls " & m & " seconds " & CStr(t2 - t1)
WScript.Quit 0
