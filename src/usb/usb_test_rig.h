// Test rig of the USB stack: the camera side runs in a harness task (common services, the "usb"
// start step, what the case starts), while a host thread plays the PC through the built-in host.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "sim/kernel/harness.h"
#include "sim/world/usb_host.h"
#include "src/comsvc/app_msg.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/printk.h"
#include "src/comsvc/shell/tavsh.h"
#include "src/comsvc/shell/tavsh_internal.h"
#include "src/peripheral/gpio/gpio.h"
#include "src/peripheral/intc/irq_manager.h"
#include "src/usb/msc.h"
#include "tests/support/core_log_lines.h"

namespace usb_rig {

struct pc_t {
    sim::usb_host host;
    sim::usb_device_info info;
    std::string failure;
    bool check(int rc, const std::string& what)
    {
        if (rc < 0 && failure.empty())
            failure = what + " (" + std::to_string(rc) + ")";
        return rc >= 0;
    }
    bool attach()
    {
        return check(host.wait_connected(60000), "no device") && check(host.enumerate(info), "enumeration");
    }
};

// Waits in simulated time for what the PC's thread brings about. The PC's host keeps in step with
// the machine's clock, so the camera's time moves only while the PC waits on the camera.
inline void wait_for_pc(const std::function<bool()>& ready)
{
    while (!ready())
        dly_tsk(1);
}

// A peer the camera's side reaches while the PC's thread runs it (a printer the camera sets faults
// on). The PC's thread sets it before its first transfer, so the camera, which waits on that
// peer's answers, only ever meets it set; it is cleared in the thread's last turn.
template <class T>
struct peer_slot {
    std::atomic<T*> peer{nullptr};
    T* operator->() const { return peer.load(); }
    // Stops the peer when the scope ends, however the camera's case ends.
    [[nodiscard]] auto stop_at_end() const
    {
        struct guard {
            const peer_slot& slot;
            ~guard()
            {
                if (T* p = slot.peer.load())
                    p->stop();
            }
        };
        return guard{*this};
    }
};

// The shell on a console of the test's own (in the camera's task): what is typed, what it printed.
struct console {
    std::string in, out;
    size_t rd = 0;
    static console*& current()
    {
        static console* c = nullptr;
        return c;
    }
    static int getc(uintptr_t, char* c, int timeout)
    {
        console& k = *current();
        for (;;) {
            if (k.rd < k.in.size()) {
                *c = k.in[k.rd++];
                return static_cast<unsigned char>(*c);
            }
            if (timeout > 0) {
                dly_tsk(RELTIM(timeout));
                return -1;
            }
            dly_tsk(5);
        }
    }
    static int putc(uintptr_t, int c, int)
    {
        current()->out += char(c);
        return 0;
    }
    static int flush(uintptr_t) { return 0; }
    // Opens the shell on this console.
    bool open()
    {
        current() = this;
        tavsh_link_builtins();
        return tavsh_open_console(0, getc, putc, flush) != nullptr;
    }
    // Types a line and waits (at most 20 s of the camera's time) until the shell prints answer.
    void type(const std::string& line, const std::string& answer)
    {
        in += line;
        for (int t = 0; t < 20000 && out.find(answer) == std::string::npos; t += 10)
            dly_tsk(10);
    }
};

struct result_t {
    std::vector<hmsg_t> messages; // what the stack posted to the application
    std::vector<std::string> log;
};

// Runs camera() in the task (after the start step), then waits until host_body has finished and
// runs after(); the application messages and the log are collected at the end.
inline result_t run(bool full_speed, const std::function<void()>& camera, const std::function<void(pc_t&)>& host_body,
                    const std::function<void()>& after = {}, bool boot_storage = false,
                    const std::function<void()>& services = {})
{
    result_t res;
    pc_t pc;
    pc.host.plug(full_speed);
    pc.host.set_in_step(true);
    std::atomic<bool> done{false};
    std::thread t([&] {
        host_body(pc);
        done = true;
        pc.host.set_in_step(false);
    });
    sim::run_in_task([&] {
        if (services)
            services();
        else {
            printk_shutdown(); // a fresh log for this machine
            printk_init();
            comsvc_init();
            irq_manager_init();
            gpio_init();
        }
        (void)boot_storage;
        usb_stack_reset();
        usb_start_step();
        camera();
        wait_for_pc([&] { return done.load(); });
        if (after)
            after();
        hmsg_t m = 0;
        while (hmsg_trcv(&m, 1) == E_OK)
            res.messages.push_back(m);
        res.log = core_log_tail(400);
    });
    t.join();
    pc.host.unplug();
    EXPECT_EQ(pc.failure, "");
    return res;
}

inline bool has_line(const result_t& r, const std::string& s)
{
    for (const auto& l : r.log)
        if (l.find(s) != std::string::npos)
            return true;
    return false;
}

inline bool posted(const result_t& r, hmsg_t m)
{
    for (hmsg_t x : r.messages)
        if (x == m)
            return true;
    return false;
}

} // namespace usb_rig
