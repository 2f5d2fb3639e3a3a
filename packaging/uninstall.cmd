@echo off
rem Removes the registration that install.cmd made: machine-wide, or with /user for the
rem current user. The same script does both, so the two can never pick different regsvr32s.
rem
rem   uninstall.cmd            machine-wide (run as administrator)
rem   uninstall.cmd /user      for the current user only
call "%~dp0install.cmd" /u %*
