// Fuzz target: a captured host, which is outside input to the live reader. The input is made into
// a /sys and /proc tree in a scratch folder, read by readLiveHost() as a query and a force answer,
// recorded for a capture, and packed; every answer must unpack again with ri_unpack().
//
// Input: text, one entry a line. "PATH<TAB>TEXT" is a file whose contents are TEXT with "\n"
// for a newline; "@PATH<TAB>TARGET" is a symbolic link; "PATH/" alone is a directory. PATH is
// relative, of at most 16 components of letters, digits and "._:-+[]" (no ".."), so that the
// tree is written inside the scratch folder; the links may point anywhere, and the reader must
// stay inside its root whatever they say. Nothing is written through a link the input made: an
// entry whose path meets one is left out, or a link to "/etc" would have the fuzzer write there.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_client.h"
#include "answer.h"
#include "harness.h"
#include "live_host.h"
#include "live_root.h"
#include "resource_info.h"
#include "resource_info_test_hooks.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch;

bool safePath(const std::string &path)
{
    if (path.empty() || path.size() > 256 || path[0] == '/')
        return false;
    int parts = 0;
    for (const std::string &part : kelvara::components(path)) {
        if (part == ".." || ++parts > 16)
            return false;
        for (char c : part)
            if (!std::isalnum(static_cast<unsigned char>(c)) && std::string("._:-+[]").find(c) == std::string::npos)
                return false;
    }
    return parts > 0;
}

std::string unescaped(const std::string &text)
{
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            plain += '\n';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// Whether writing at path (relative to the scratch folder) would follow no symbolic link: none
// of its folders is one, nor is the path itself.
bool writableWithoutLinks(const std::string &path)
{
    fs::path where = scratch;
    std::error_code error;
    for (const std::string &part : kelvara::components(path)) {
        where /= part;
        fs::file_status status = fs::symlink_status(where, error);
        if (error)
            return true;  // nothing there yet: the rest is made afresh
        if (fs::is_symlink(status))
            return false;
    }
    return true;
}

void buildTree(const std::string &input)
{
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    fs::create_directories(scratch);
    std::size_t start = 0, entries = 0;
    while (start < input.size() && entries++ < 2048) {
        std::size_t end = input.find('\n', start);
        if (end == std::string::npos)
            end = input.size();
        std::string line = input.substr(start, end - start);
        start = end + 1;
        bool link = !line.empty() && line[0] == '@';
        if (link)
            line.erase(0, 1);
        std::size_t tab = line.find('\t');
        std::string path = line.substr(0, tab);
        if (!safePath(path) || !writableWithoutLinks(path))
            continue;
        fs::path where = scratch / path;
        fs::create_directories(where.parent_path(), ignored);
        if (tab == std::string::npos) {
            if (path.back() == '/')
                fs::create_directories(where, ignored);
        } else if (link) {
            fs::create_symlink(line.substr(tab + 1), where, ignored);
        } else {
            std::ofstream(where, std::ios::binary) << unescaped(line.substr(tab + 1));
        }
    }
}

void checkAnswer(const std::map<int, kelvara::Devices> &devices)
{
    std::vector<kelvara::AnswerAp> aps;
    for (const auto &[node, board] : devices)
        aps.push_back(kelvara::AnswerAp{{}, &board});
    std::vector<char> packed = kelvara::packAnswer(aps);
    // Empty: libnvpair could not allocate, which is not the input's doing.
    if (packed.empty())
        return;
    ri_hdl_t *handle = nullptr;
    if (ri_unpack(packed.data(), packed.size(), &handle) != 0 || handle == nullptr)
        __builtin_trap();
    kelvara::releaseAnswers();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    scratch = fs::temp_directory_path() / ("kelvara-fuzz-live-" + std::to_string(getpid()));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    buildTree(std::string(reinterpret_cast<const char *>(data), size));
    kelvara::HostRoot host(scratch.string());
    if (!host.ok())
        return 0;
    host.startRecording();
    checkAnswer(kelvara::readLiveHost(host, RI_REQ_QUERY));
    checkAnswer(kelvara::readLiveHost(host, RI_REQ_QUERY | RI_REQ_FORCE));
    kelvara::liveNodes(host);
    kelvara::liveHostName(host);
    host.captureList();
    return 0;
}
