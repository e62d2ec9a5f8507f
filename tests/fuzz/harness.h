// What the fuzz targets need to run kelvara's own functions once per input in one process.
//
// The program ends every failure with exit(), and the fuzz targets are linked with
// -Wl,--wrap=exit: inside runProgramInput() an exit() jumps back to it, so that a failure path
// ends one input rather than the fuzzer. The program also never frees its report memory, which
// exit() would release; the targets are linked with malloc() and free() wrapped as well, and
// what the program allocated during one input is freed once the input is over. Coverage stays
// in the one process, which a fork per input would lose.
#ifndef KELVARA_FUZZ_HARNESS_H
#define KELVARA_FUZZ_HARNESS_H

#include <cstddef>
#include <cstdint>

// The entry points of a fuzz target, called by libFuzzer or by replay_main.cc.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size);

// Status of an input that returned without calling exit().
constexpr int kReturned = -1;

// Runs body(context) as one input: the exit status it ended with, or kReturned. Whatever the
// input allocated with malloc() and did not free is freed before this returns. When the input
// returned (rather than calling exit()), a block it left that no pointer chain from the
// program's globals reaches is a leak: the blocks and the code that allocated them are written
// to standard error and the run aborts, so that the fuzzer keeps the input. (While fuzzing only
// every 16th returning input is searched, to keep the pace.)
int runProgramInput(void (*body)(void *), void *context);

// Sends the program's standard output and its messages to /dev/null. Only the FILE objects
// change: descriptor 2 stays open, so a sanitizer's report is still seen. With
// KELVARA_FUZZ_SHOW_OUTPUT set in the environment everything is shown, to look into one input.
void silenceProgramOutput();

#endif
