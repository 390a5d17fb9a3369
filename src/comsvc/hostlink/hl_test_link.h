// Tests of the host link: the firmware's runtime started inside a harness task, with the host
// agent library plugged straight into the debug channel (the same code as the hostlink program).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "sim/cpu/cp14.h"
#include "sim/kernel/harness.h"
#include "sim/machine/clock.h"
#include "tools/hostlink/agent.h"

namespace hltest {

// The agent as a JTAG debugger on the channel; time for its retries is the machine's.
class agent_port : public sim::dcc_host_port {
public:
    explicit agent_port(hostlink::agent& a) : a_(a) {}
    bool word_from_core(uint32_t w) override
    {
        a_.tick(sim::clock_now() / sim::MS);
        a_.from_target(w);
        return true;
    }
    bool word_to_core(uint32_t& w) override
    {
        a_.tick(sim::clock_now() / sim::MS);
        return a_.to_target(w);
    }

private:
    hostlink::agent& a_;
};

// Starts what sys_init starts of the runtime (without the system timers: the harness ticks).
void start_runtime();
// Polls pred every simulated millisecond until it holds or limit_ms passed.
bool wait_for(const std::function<bool()>& pred, int limit_ms = 60000);
// Sends a request to a target port and waits for its reply.
hostlink::reply_t call(hostlink::agent& a, uint16_t port, const hostlink::bytes& payload, uint16_t max_reply = 1400);
hostlink::bytes words(std::initializer_list<uint32_t> w);

// A temporary folder for the file service.
struct temp_root {
    std::filesystem::path path;
    temp_root();
    ~temp_root();
};

} // namespace hltest
