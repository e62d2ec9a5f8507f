// How much of the heap a piece of code takes at most: the program that links heap_count.cc has
// its operator new and delete count the bytes that each allocation holds. Deterministic for one
// build and input, unlike the resident size, so a test can bound it.
#ifndef KELVARA_TESTS_HEAP_COUNT_H
#define KELVARA_TESTS_HEAP_COUNT_H

#include <cstddef>

namespace kelvara::testing {

// The bytes that operator new has handed out and not taken back.
std::size_t heapInUse();

// The most that was in use at once since the last resetHeapPeak(), which starts at what is in
// use now.
std::size_t heapPeak();
void resetHeapPeak();

}  // namespace kelvara::testing

#endif
