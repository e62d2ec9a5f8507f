// The answer arena (answer_arena.h): libnvpair's allocator over a block arena.
#include "answer_arena.h"

#include <cstdarg>

namespace kelvara {

namespace {

int arenaInit(nv_alloc_t *allocator, va_list arguments)
{
    allocator->nva_arg = va_arg(arguments, void *);
    return 0;
}

void *arenaAlloc(nv_alloc_t *allocator, std::size_t size)
{
    return static_cast<AnswerArena *>(allocator->nva_arg)->allocate(size);
}

// libnvpair frees what a refused decoding made; the arena takes it back with its mark.
void arenaFree(nv_alloc_t *, void *, std::size_t) {}

const nv_alloc_ops_t kArenaOps = {arenaInit, nullptr, arenaAlloc, arenaFree, nullptr};

}  // namespace

AnswerArena::AnswerArena()
{
    nv_alloc_init(&allocator_, &kArenaOps, static_cast<void *>(this));
}

}  // namespace kelvara
