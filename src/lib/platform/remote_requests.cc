/*
 * Keeps one worker thread for each domain whose agent has an address, and stores what its
 * exchanges bring until the program asks. The constructor groups the requests by domain and starts
 * the threads; run() settles a domain's outcomes in order, and take() hands them out in that
 * order, waiting on changed_ when the program is ahead. lock_ guards the outcomes once the threads
 * run, while the domains and their requests no longer change and are read without it. run() leaves
 * no outcome Waiting when it ends, which is why take() can wait without a time limit.
 */
#include "remote_requests.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "socket_transport.h"
#include "ssh_transport.h"

namespace kelvara {

namespace {

bool sameRequest(const AgentRequest &a, const AgentRequest &b)
{
    return a.domain == b.domain && a.boards == b.boards && a.flags == b.flags;
}

// Whether the program goes on after this outcome: it stops at the first failure, so the
// domain's later requests would never be made.
bool goesOn(int result, const AgentReply &reply)
{
    return result == 0 && reply.result == 0 && reply.requestError == 0;
}

}  // namespace

struct RemoteRequests::Domain {
    // NotAsked means that the program has to send the request itself; only Done gives result and
    // reply a meaning.
    enum class State { Waiting, Done, NotAsked };
    struct Outcome {
        State state = State::Waiting;
        int result = 0;
        AgentReply reply;
    };

    std::string address;
    SshSettings ssh;
    int timeoutMs = 0;
    std::vector<AgentRequest> requests;
    // outcomes[i] belongs to requests[i]. Both have their full size before the worker starts, so a
    // reference into outcomes holds while take() waits.
    std::vector<Outcome> outcomes;
    std::size_t next = 0;  // the next request the program makes
    std::thread worker;
};

RemoteRequests::RemoteRequests(const Platform &platform, const std::vector<AgentRequest> &requests)
    : cancel_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    for (const AgentRequest &request : requests) {
        const Agent &agent = agentOf(platform, request.domain);
        if (!agent.address)
            continue;
        Domain *domain = nullptr;
        // Requests of a domain need not stand together: for domains A, B, A the third joins the
        // first Domain.
        for (const std::unique_ptr<Domain> &known : domains_) {
            if (known->requests.front().domain == request.domain)
                domain = known.get();
        }
        if (domain == nullptr) {
            domains_.push_back(std::make_unique<Domain>());
            domain = domains_.back().get();
            domain->address = *agent.address;
            domain->ssh = {agent.sshOptions, agent.remoteCommand.copy()};
            domain->timeoutMs = agent.timeoutMs;
        }
        domain->requests.push_back(request);
        domain->outcomes.emplace_back();
    }
    // Without a way to end them early, no exchange is started: the program then asks in turn.
    if (!cancel_) {
        domains_.clear();
        return;
    }
    for (const std::unique_ptr<Domain> &domain : domains_) {
        // A thread that cannot start costs its own domain only. Its outcomes are settled here, as
        // no worker will do it.
        try {
            domain->worker = std::thread([this, &domain = *domain] { run(domain); });
        } catch (const std::system_error &) {
            for (Domain::Outcome &outcome : domain->outcomes)
                outcome.state = Domain::State::NotAsked;
        }
    }
}

RemoteRequests::~RemoteRequests()
{
    end();
}

void RemoteRequests::run(Domain &domain)
{
    // Hands the outcome of request i to the program; says whether the next is wanted.
    auto publish = [this, &domain](std::size_t i, int result, AgentReply &reply) {
        // Decided before the reply is moved away, since goesOn() reads it.
        bool more = goesOn(result, reply);
        std::lock_guard<std::mutex> hold(lock_);
        domain.outcomes[i].state = Domain::State::Done;
        domain.outcomes[i].result = result;
        domain.outcomes[i].reply = std::move(reply);
        changed_.notify_all();
        return more;
    };
    try {
        if (domain.address.compare(0, 4, "ssh:") == 0) {
            exchangeInSshSession(domain.address, domain.ssh, domain.timeoutMs, domain.requests,
                                 publish, cancel_.get());
        } else {
            // A daemon serves one request per connection: the domain's connections one after
            // the other.
            for (std::size_t i = 0; i < domain.requests.size(); i++) {
                AgentReply reply;
                int result = exchangeOverSocket(domain.address, domain.timeoutMs,
                                                domain.requests[i], reply, cancel_.get());
                // Once cancelled, a result may come from the cancelling itself, so it is not
                // published.
                if (cancelled_ || !publish(i, result, reply))
                    break;
            }
        }
    } catch (const std::exception &) {
        // Memory ran out: what was not answered is left for the program to ask itself.
    }
    std::lock_guard<std::mutex> hold(lock_);
    // A stop after a failure, a cancel and a caught exception all come here. With three requests
    // and a failure in the second, the states end as Done, Done, NotAsked.
    for (Domain::Outcome &outcome : domain.outcomes) {
        if (outcome.state == Domain::State::Waiting)
            outcome.state = Domain::State::NotAsked;
    }
    changed_.notify_all();
}

std::optional<int> RemoteRequests::take(const AgentRequest &request, AgentReply &reply)
{
    std::unique_lock<std::mutex> hold(lock_);
    for (const std::unique_ptr<Domain> &domain : domains_) {
        if (domain->next >= domain->requests.size() ||
            !sameRequest(domain->requests[domain->next], request))
            continue;
        Domain::Outcome &outcome = domain->outcomes[domain->next];
        changed_.wait(hold, [&outcome] { return outcome.state != Domain::State::Waiting; });
        // Moves on for NotAsked too, so that the domain's following request meets its own outcome.
        domain->next++;
        if (outcome.state == Domain::State::NotAsked)
            return std::nullopt;
        reply = std::move(outcome.reply);
        return outcome.result;
    }
    return std::nullopt;
}

void RemoteRequests::end()
{
    // The flag is set before the write, so a worker woken by cancel_ already finds it true; a
    // second call does not write again.
    if (cancel_ && !cancelled_.exchange(true)) {
        uint64_t one = 1;
        (void)!write(cancel_.get(), &one, sizeof one);
    }
    for (const std::unique_ptr<Domain> &domain : domains_) {
        // Not joinable when the thread never started or an earlier end() joined it, so the
        // destructor may follow an explicit end().
        if (domain->worker.joinable())
            domain->worker.join();
    }
}

}  // namespace kelvara
