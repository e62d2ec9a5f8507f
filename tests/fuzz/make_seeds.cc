// Writes seed inputs for the answer and frame targets from platform files: what the agents of
// each platform answer for their domains' boards, in each arrangement, and the request and
// reply frames that carry them. Not part of the build; run by hand when the seeds need to grow:
//
//   cmake --build BUILD --target fuzz-make-seeds
//   BUILD/tests/fuzz/fuzz-make-seeds OUT_FOLDER PLATFORM_FILE...
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "agent.h"
#include "frame_codec.h"
#include "platform_file.h"

namespace {

void writeSeed(const std::string &path, const std::vector<unsigned char> &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUT_FOLDER PLATFORM_FILE...\n", argv[0]);
        return 2;
    }
    std::string out = argv[1];
    int seed = 0;
    for (int i = 2; i < argc; i++) {
        std::ifstream file(argv[i]);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string reason;
        std::optional<kelvara::Platform> platform = kelvara::parsePlatform(text, reason);
        if (!platform || !platform->domains) {
            std::fprintf(stderr, "%s: %s\n", argv[i], reason.c_str());
            continue;
        }
        for (const kelvara::DomainRecord &record : *platform->domains) {
            kelvara::AgentRequest request;
            request.domain = record.name;
            for (int32_t board : record.boards)
                if (request.boards.size() < 16)
                    request.boards.push_back("SB" + std::to_string(board));
            kelvara::AgentReply reply = kelvara::answerRequest(*platform, request);
            if (reply.packed.empty())
                continue;
            // The by-board report asks for one board at a time.
            kelvara::AgentRequest firstBoard = request;
            firstBoard.boards.resize(std::min<std::size_t>(request.boards.size(), 1));
            kelvara::AgentReply boardReply = kelvara::answerRequest(*platform, firstBoard);

            // Arrangement byte (see fuzz_answer.cc): by device, collated, by board, query; the
            // second byte gives the domain entry the request's boards.
            const unsigned char arrangements[] = {0, 1, 2, 4};
            for (unsigned char arrangement : arrangements) {
                const std::vector<char> &packed = arrangement == 2 ? boardReply.packed : reply.packed;
                std::vector<unsigned char> input = {arrangement,
                                                    static_cast<unsigned char>(request.boards.size())};
                input.insert(input.end(), packed.begin(), packed.end());
                writeSeed(out + "/answer-" + std::to_string(seed) + "-" +
                              std::to_string(arrangement), input);
            }

            std::vector<unsigned char> frame;
            std::string why;
            if (kelvara::frame::encodeRequestFrame(request, frame, why)) {
                frame.insert(frame.begin(), 0);
                writeSeed(out + "/frame-request-" + std::to_string(seed), frame);
            }
            if (kelvara::frame::encodeReplyFrame(reply, frame, why)) {
                frame.insert(frame.begin(), 1);
                writeSeed(out + "/frame-reply-" + std::to_string(seed), frame);
            }
            seed++;
        }
    }
    return 0;
}
