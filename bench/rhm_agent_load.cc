// Load for rhm-agent: N clients, each sending the same request over and over for a while, one
// connection per request as kelvara does. Prints the requests answered per second, so that
// the daemon's throughput can be compared before and after a change (bench/README.md).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "agent.h"
#include "socket_transport.h"

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr,
                     "usage: rhm-agent-load ADDRESS CLIENTS SECONDS DOMAIN [BOARD...]\n");
        return 2;
    }
    std::string address = argv[1];
    int clients = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    kelvara::AgentRequest request;
    request.domain = argv[4];
    for (int i = 5; i < argc; i++)
        request.boards.emplace_back(argv[i]);
    if (clients < 1 || seconds <= 0) {
        std::fprintf(stderr, "rhm-agent-load: CLIENTS and SECONDS must be positive\n");
        return 2;
    }

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0}, failed{0};
    std::atomic<std::size_t> bytes{0};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; i++) {
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                kelvara::AgentReply reply;
                int rc = kelvara::exchangeOverSocket(address, 10000, request, reply);
                if (rc == 0 && reply.result == 0 && reply.requestError == 0) {
                    answered++;
                    bytes = reply.packed.size();
                } else {
                    failed++;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread &t : threads)
        t.join();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("clients=%d requests=%ld failed=%ld answer=%zu bytes: %.0f requests/s\n", clients,
                answered.load(), failed.load(), bytes.load(), answered.load() / took);
    return failed.load() == 0 ? 0 : 1;
}
