// Runs the program's functions once per input: exit() returns to the harness, and what the
// program allocated during the input is freed afterwards, as the end of a process would.
#include "harness.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <vector>

// libFuzzer's byte mutator: there only when the target is a fuzzer, not a replay program.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(uint8_t *data, std::size_t size,
                                                              std::size_t maxSize);

// The sanitizers' symbolizer, when the target is built with one: names the code that allocated
// a leaked block.
extern "C" __attribute__((weak)) void __sanitizer_symbolize_pc(void *pc, const char *format,
                                                               char *buffer, std::size_t size);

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

// A block that the linked code allocated during the current input and has not freed, with the
// code that allocated it.
struct Block {
    std::size_t size;
    void *site;
};

// The set itself is allocated with operator new, which is not wrapped, so it never tracks itself.
std::unordered_map<void *, Block> &liveBlocks()
{
    static auto *blocks = new std::unordered_map<void *, Block>;
    return *blocks;
}

void track(void *pointer, std::size_t size, void *site)
{
    if (pointer != nullptr && inInput)
        liveBlocks()[pointer] = Block{size, site};
}

void releaseLiveBlocks()
{
    for (const auto &block : liveBlocks())
        __real_free(block.first);
    liveBlocks().clear();
}

// What an input leaked: the blocks it left that nothing the program keeps can reach. The program
// keeps its report in globals, so a block is kept when a chain of pointers leads to it from the
// program's writable data (interior pointers count, as they do for LeakSanitizer). The words are
// read raw, redzones included, which AddressSanitizer must not stop.
class LeakFinder {
public:
    LeakFinder()
    {
        for (const auto &block : liveBlocks())
            spans_.push_back(Span{reinterpret_cast<uintptr_t>(block.first),
                                  reinterpret_cast<uintptr_t>(block.first) + block.second.size,
                                  block.second, false});
        std::sort(spans_.begin(), spans_.end(),
                  [](const Span &a, const Span &b) { return a.start < b.start; });
        for (const Span &span : spans_)
            highest_ = std::max(highest_, span.end);
    }

    __attribute__((no_sanitize("address"))) std::vector<Block> leaks()
    {
        dl_iterate_phdr(scanProgramData, this);
        while (!pending_.empty()) {
            Span *span = pending_.back();
            pending_.pop_back();
            scan(span->start, span->end);
        }
        std::vector<Block> lost;
        for (const Span &span : spans_)
            if (!span.reached)
                lost.push_back(span.block);
        return lost;
    }

private:
    struct Span {
        uintptr_t start, end;
        Block block;
        bool reached;
    };

    // The writable segments of the program itself (the first object listed): its globals.
    static int scanProgramData(dl_phdr_info *info, std::size_t, void *self)
    {
        auto *finder = static_cast<LeakFinder *>(self);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const ElfW(Phdr) &segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD && (segment.p_flags & PF_W) != 0)
                finder->scan(info->dlpi_addr + segment.p_vaddr,
                             info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        return 1;
    }

    __attribute__((no_sanitize("address"))) void scan(uintptr_t start, uintptr_t end)
    {
        start = (start + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);
        for (uintptr_t at = start; at + sizeof(uintptr_t) <= end; at += sizeof(uintptr_t))
            reach(*reinterpret_cast<const uintptr_t *>(at));
    }

    void reach(uintptr_t value)
    {
        // Most words are no pointer into the input's blocks at all.
        if (spans_.empty() || value < spans_.front().start || value >= highest_)
            return;
        auto after = std::upper_bound(spans_.begin(), spans_.end(), value,
                                      [](uintptr_t v, const Span &span) { return v < span.start; });
        if (after == spans_.begin())
            return;
        Span &span = *(after - 1);
        if (value < span.end && !span.reached) {
            span.reached = true;
            pending_.push_back(&span);
        }
    }

    std::vector<Span> spans_;
    uintptr_t highest_ = 0;
    std::vector<Span *> pending_;
};

// Whether this input's leaks are looked for. The search reads all of the program's data, which
// under libFuzzer and its sanitizers is megabytes: while fuzzing, every 16th input that returns
// (the first one included, so that an input run alone is always checked); otherwise every one.
bool checkThisInput()
{
    static unsigned returned = 0;
    return LLVMFuzzerMutate == nullptr || returned++ % 16 == 0;
}

// Ends the run as a crash, so that the fuzzer keeps the input, after naming what it leaked.
void reportLeaks(const std::vector<Block> &lost)
{
    std::size_t bytes = 0;
    for (const Block &block : lost)
        bytes += block.size;
    dprintf(STDERR_FILENO, "fuzz harness: the input leaked %zu bytes in %zu blocks:\n", bytes,
            lost.size());
    for (std::size_t i = 0; i < lost.size() && i < 10; ++i) {
        char where[512] = "";
        if (__sanitizer_symbolize_pc != nullptr)
            __sanitizer_symbolize_pc(lost[i].site, "%p in %F %L", where, sizeof where);
        Dl_info module;
        if (where[0] == '\0' && dladdr(lost[i].site, &module) != 0 && module.dli_fname != nullptr)
            std::snprintf(where, sizeof where, "%s+%#zx (%s)", module.dli_fname,
                          std::size_t(static_cast<char *>(lost[i].site) -
                                      static_cast<char *>(module.dli_fbase)),
                          module.dli_sname != nullptr ? module.dli_sname : "?");
        if (where[0] == '\0')
            std::snprintf(where, sizeof where, "%p", lost[i].site);
        dprintf(STDERR_FILENO, "  %zu bytes allocated by %s\n", lost[i].size, where);
    }
    std::abort();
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
    track(pointer, size, __builtin_return_address(0));
    return pointer;
}

void *__wrap_calloc(std::size_t count, std::size_t size)
{
    void *pointer = __real_calloc(count, size);
    track(pointer, count * size, __builtin_return_address(0));
    return pointer;
}

void *__wrap_realloc(void *pointer, std::size_t size)
{
    void *moved = __real_realloc(pointer, size);
    if (moved != nullptr || size == 0) {
        bool tracked = liveBlocks().erase(pointer) > 0;
        if (moved != nullptr && (tracked || inInput))
            liveBlocks()[moved] = Block{size, __builtin_return_address(0)};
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
    // An input that ended in exit() had its callers' blocks on a stack that is gone; the end of
    // a process would have freed them. One that returned must have left only what it keeps.
    if (exitStatus == kReturned && !liveBlocks().empty() && checkThisInput()) {
        std::vector<Block> lost = LeakFinder().leaks();
        if (!lost.empty())
            reportLeaks(lost);
    }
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
