/*
 * Brings the runtime up inside a test task and gives tests a blocking way to talk to it. Start-up
 * has to come first, because a request needs the ports that the runtime's tasks open. A call then
 * hands its request to the agent and polls in simulated time, sleeping between polls so that those
 * tasks can run and answer.
 */
#include "src/comsvc/hostlink/hl_test_link.h"

#include <unistd.h>

#include <atomic>

#include "src/comsvc/cpu_support.h"
#include "src/comsvc/hostlink/hl_start.h"
#include "src/comsvc/hostlink/vtty_agent.h"
#include "src/comsvc/libc/libc_glue.h"

namespace hltest {

void start_runtime()
{
    hl_runtime_start();
    hl_runtime_finish();
    vtty_dev_register();
    sys_file_service(0, nullptr, nullptr, 0, 0);
    clib::libc_init();
    srl_register();
    posix_init();
    cpu_irq_enable();
    dly_tsk(1); // the runtime's tasks open their ports
}

bool wait_for(const std::function<bool()>& pred, int limit_ms)
{
    for (int i = 0; i < limit_ms; ++i) {
        if (pred())
            return true;
        dly_tsk(1);
    }
    return pred();
}

hostlink::reply_t call(hostlink::agent& a, uint16_t port, const hostlink::bytes& payload, uint16_t max_reply)
{
    // Held by shared pointers because wait_for may give up first: an answer that comes later still
    // writes to live memory, and the caller gets a default reply_t.
    auto result = std::make_shared<hostlink::reply_t>();
    auto done = std::make_shared<bool>(false);
    a.request(port, payload, max_reply, [result, done](const hostlink::reply_t& r) {
        *result = r;
        *done = true;
    });
    wait_for([&] { return *done; });
    return *result;
}

hostlink::bytes words(std::initializer_list<uint32_t> w)
{
    hostlink::bytes b;
    for (uint32_t v : w)
        hostlink::put32(b, v);
    return b;
}

temp_root::temp_root()
{
    static std::atomic<int> n{0};
    path = std::filesystem::temp_directory_path() /
           ("hl_root_" + std::to_string(getpid()) + "_" + std::to_string(n++));
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
}

temp_root::~temp_root() { std::filesystem::remove_all(path); }

} // namespace hltest
