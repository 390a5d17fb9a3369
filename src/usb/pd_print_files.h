// The list of files the print client hands to the PictBridge service. The path strings stay the
// caller's (narrow, or UTF-16 with wide paths); the list keeps the pointers.
#pragma once

#include <cstdint>

uint32_t PD_AddPrintFile(const void* path);
void PD_ClearPrintFiles();
const void* PD_GetFirstPrintFile();
const void* PD_GetNextPrintFile();
uint32_t PD_GetPrintFileCount();
void PD_SetWidePaths(int flag);
int PD_GetWidePaths();
