// set-agent-address IN OUT ADDRESS [SETTINGS]: writes a copy of the platform file IN to OUT in
// which the agent of every domain is reached at ADDRESS, with SETTINGS (a JSON object such as
// {"ssh_options": [...]}) added to each. Exit 0 when written, 3 when IN is not a platform
// file this can rewrite or already gives some agent an address, 2 on a usage or I/O error.
#include <fstream>
#include <iostream>
#include <sstream>

#include "agent_addresses.h"

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        std::cerr << "usage: set-agent-address IN OUT ADDRESS [SETTINGS]\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::cerr << "set-agent-address: cannot read " << argv[1] << "\n";
        return 2;
    }
    std::string addressed;
    switch (kelvara::testing::addAgentAddresses(text.str(), argv[3], addressed, "",
                                                       argc == 5 ? argv[4] : "")) {
    case kelvara::testing::Addressing::Done:
        break;
    case kelvara::testing::Addressing::NotJson:
        std::cerr << "set-agent-address: " << argv[1] << " is not JSON\n";
        return 3;
    case kelvara::testing::Addressing::AlreadyAddressed:
        std::cerr << "set-agent-address: " << argv[1] << " already gives an agent an address\n";
        return 3;
    case kelvara::testing::Addressing::NotAPlatform:
        std::cerr << "set-agent-address: " << argv[1] << " is not a platform file to rewrite\n";
        return 3;
    }
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << addressed;
    out.close();
    if (!out) {
        std::cerr << "set-agent-address: cannot write " << argv[2] << "\n";
        return 2;
    }
    return 0;
}
