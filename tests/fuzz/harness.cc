// Runs the program's functions once per input: exit() returns to the harness, and what the
// program allocated during the input is freed afterwards, as the end of a process would.
#include "harness.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

extern "C" {
[[noreturn]] void __real_exit(int status);
[[noreturn]] void __wrap_exit(int status);
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t count, std::size_t size);
void *__real_realloc(void *pointer, std::size_t size);
void __real_free(void *pointer);
void *__wrap_malloc(std::size_t size);
void *__wrap_calloc(std::size_t count, std::size_t size);
void *__wrap_realloc(void *pointer, std::size_t size);
void __wrap_free(void *pointer);
}

namespace {

std::jmp_buf inputEnd;
bool inInput = false;
int exitStatus = 0;

// The blocks that the linked code allocated during the current input and has not freed. The
// set itself is allocated with operator new, which is not wrapped, so it never tracks itself.
std::unordered_set<void *> &liveBlocks()
{
    static auto *blocks = new std::unordered_set<void *>;
    return *blocks;
}

void track(void *pointer)
{
    if (pointer != nullptr && inInput)
        liveBlocks().insert(pointer);
}

void releaseLiveBlocks()
{
    for (void *pointer : liveBlocks())
        __real_free(pointer);
    liveBlocks().clear();
}

}  // namespace

// Outside an input (the fuzzer's own calls, the end of the process) exit() is exit().
void __wrap_exit(int status)
{
    if (!inInput)
        __real_exit(status);
    exitStatus = status;
    std::longjmp(inputEnd, 1);
}

void *__wrap_malloc(std::size_t size)
{
    void *pointer = __real_malloc(size);
    track(pointer);
    return pointer;
}

void *__wrap_calloc(std::size_t count, std::size_t size)
{
    void *pointer = __real_calloc(count, size);
    track(pointer);
    return pointer;
}

void *__wrap_realloc(void *pointer, std::size_t size)
{
    void *moved = __real_realloc(pointer, size);
    if (moved != nullptr || size == 0) {
        bool tracked = liveBlocks().erase(pointer) > 0;
        if (moved != nullptr && (tracked || inInput))
            liveBlocks().insert(moved);
    }
    return moved;
}

void __wrap_free(void *pointer)
{
    if (pointer != nullptr)
        liveBlocks().erase(pointer);
    __real_free(pointer);
}

int runProgramInput(void (*body)(void *), void *context)
{
    // Only the statics above live across the jump, so nothing here needs to be volatile.
    exitStatus = kReturned;
    inInput = true;
    if (setjmp(inputEnd) == 0)
        body(context);
    inInput = false;
    releaseLiveBlocks();
    return exitStatus;
}

void silenceProgramOutput()
{
    if (std::getenv("KELVARA_FUZZ_SHOW_OUTPUT") != nullptr)
        return;
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    std::FILE *sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        std::abort();
    stderr = sink;
}
