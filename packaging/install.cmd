@echo off
rem Registers the servers of this folder: x86\Vm4825X7_RS232.dll with the 32-bit regsvr32 and,
rem on 64-bit Windows, x64\Vm4825X7_RS232.dll with the 64-bit one, each with its own.
rem
rem   install.cmd              machine-wide (run as administrator)
rem   install.cmd /user        for the current user only: no administrator rights needed
rem   install.cmd /u [/user]   removes what the same call without /u registered
rem
rem Exits 0 when every DLL was handled, 1 otherwise.
setlocal
set "HERE=%~dp0"
set "UNREG="
set "SCOPE=machine"
set "WHAT=registered"

:args
if "%~1"=="" goto run
if /i "%~1"=="/u" (
  set "UNREG=/u"
  set "WHAT=unregistered"
  shift
  goto args
)
if /i "%~1"=="/user" (
  set "SCOPE=user"
  shift
  goto args
)
echo usage: %~nx0 [/u] [/user]
exit /b 2

:run
rem Per-user registration goes through the DLL's DllInstall with "user" (regsvr32 /n /i:user):
rem the same entries under HKCU\Software\Classes.
set "HOW=%UNREG%"
if "%SCOPE%"=="user" set "HOW=/n /i:user"
if "%SCOPE%"=="user" if defined UNREG set "HOW=/u /n /i:user"

rem The 32-bit regsvr32 lives in SysWOW64 on 64-bit Windows and in System32 on 32-bit Windows.
rem A 32-bit cmd on 64-bit Windows sees SysWOW64 as System32; the 64-bit one is then Sysnative.
set "REG32=%SystemRoot%\System32\regsvr32.exe"
set "REG64="
if not exist "%SystemRoot%\SysWOW64\regsvr32.exe" goto chosen
set "REG32=%SystemRoot%\SysWOW64\regsvr32.exe"
set "REG64=%SystemRoot%\System32\regsvr32.exe"
if defined PROCESSOR_ARCHITEW6432 set "REG64=%SystemRoot%\Sysnative\regsvr32.exe"
:chosen

set "FAILED=0"
call :one "%REG32%" "%HERE%x86\Vm4825X7_RS232.dll"
if defined REG64 call :one "%REG64%" "%HERE%x64\Vm4825X7_RS232.dll"
if "%FAILED%"=="0" (
  echo Vm4825X7_RS232 %WHAT% for the %SCOPE%.
  exit /b 0
)
echo Vm4825X7_RS232: not every DLL was %WHAT%, see above.
exit /b 1

:one
"%~1" /s %HOW% "%~2"
if errorlevel 1 goto one_failed
echo %WHAT%: %~2 (%~1 /s %HOW%)
exit /b 0
:one_failed
echo failed: %~1 /s %HOW% "%~2" gave %errorlevel%
if "%SCOPE%"=="machine" if "%UNREG%"=="" echo   (machine-wide registration needs an administrator; install.cmd /user needs none)
set "FAILED=1"
exit /b 1
