// A structure-aware mutator for the fuzz targets whose input carries a packed name-value list:
// the list is unpacked, changed as a list (pairs added, removed, renamed, retyped, given other
// values, lists nested and copied) and packed again, so that most inputs get past the decoder
// and reach what reads the list. An input that does not unpack is given a new list built from
// the names the readers look for, or byte mutations.
//
// With KELVARA_FUZZ_BYTES_ONLY set in the environment both mutators only call LLVMFuzzerMutate(),
// to compare what the list mutations add.
#ifndef KELVARA_FUZZ_NVLIST_MUTATOR_H
#define KELVARA_FUZZ_NVLIST_MUTATOR_H

#include <cstddef>
#include <cstdint>

// libFuzzer's byte mutator. Weak, so that the replay programs, which have no libFuzzer, link.
extern "C" __attribute__((weak)) std::size_t LLVMFuzzerMutate(uint8_t *data, std::size_t size,
                                                              std::size_t maxSize);

// The hook by which libFuzzer lets a target mutate its own inputs; the answer and frame targets
// define it with the functions below.
extern "C" std::size_t LLVMFuzzerCustomMutator(uint8_t *data, std::size_t size, std::size_t maxSize,
                                               unsigned seed);

// An input of `prefix` choice bytes and then a packed list (the answer target: two bytes).
std::size_t mutateListInput(uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed,
                            std::size_t prefix);

// An input of one kind byte and then a frame (the frame target): the body is mutated as a list
// and the header made to match it, most of the time, so that the body gets read.
std::size_t mutateFrameInput(uint8_t *data, std::size_t size, std::size_t maxSize, unsigned seed);

#endif
