@echo off
:: note
rem x
%COMSPEC% /c del x
(((((del a)))))