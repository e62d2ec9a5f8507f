// The agent's side of the packed answer, whose layout answer_layout.h describes: packing the
// APs of a reply.
#ifndef KELVARA_AGENT_ANSWER_H
#define KELVARA_AGENT_ANSWER_H

#include <cstdint>
#include <vector>

#include "answer_layout.h"
#include "devices.h"

namespace kelvara {

// One AP of an answer: its configuration list and the devices it holds.
struct AnswerAp {
    Properties conf;
    const Devices *devices = nullptr;  // null: the AP holds no devices
};

// Packs the APs into the answer's layout. Empty when libnvpair cannot allocate.
std::vector<char> packAnswer(const std::vector<AnswerAp> &aps);

}  // namespace kelvara

#endif
