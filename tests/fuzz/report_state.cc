// The report renderer, compiled here with a function that puts its private state back to what
// it is when the program starts. The program itself never needs that: one run is one process.
// The fuzz targets link this file instead of the program's own copy of the renderer.
#include "displayResourceInfo.cc"

#include "harness.h"

// The list nodes themselves were allocated during the input and are freed with its other
// blocks; only the heads and the tails are put back here.
void resetReportState()
{
    CpuPrintData = {NULL, NULL};
    MemPrintData = {NULL, NULL};
    IoPrintData = {NULL, NULL};
    cpuPrintTail = &CpuPrintData;
    memPrintTail = &MemPrintData;
    ioPrintTail = &IoPrintData;
    drainOccurred = 0;
    cpuBoardIndex = 0;
    memHeaderPrinted = 0;
}
