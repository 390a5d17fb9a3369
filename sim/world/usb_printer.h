// A PictBridge printer on the camera's USB socket: a PTP initiator and DPS printer on the
// built-in host. It discovers the camera, answers its requests from a capability file, takes
// print jobs by fetching each picture, and reports its device and job status. Its XML goes
// through libxml2. Each picture lands as job-NNNN-K.jpg in its folder, each job as a line of
// jobs.txt.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/world/usb_host.h"

namespace sim {

class usb_printer {
public:
    // caps: a DPS getCapability answer body per item, read from a capability file; empty: a
    // built-in set. out: where the printed pictures go.
    usb_printer(usb_host& host, std::filesystem::path out, std::string caps_file = {});

    // Runs the printer on a host thread until stop() or until the camera goes away; 0 or < 0.
    int run();
    void stop() { stop_ = true; }

    // Faults: the next device status and job status carry them. A job meets a fault before its
    // next picture and waits, paused, for the camera's continueJob once the fault is gone.
    enum class fault { ok, paper_out, jam };
    void set_fault(fault f)
    {
        fault_ = f;
        tell_status_ = true;
    }
    // The next n configurePrintService requests are answered "busy".
    void set_busy(int n) { busy_ = n; }
    // No answers at all (the camera's time-out).
    void set_silent(bool on) { silent_ = on; }
    // Each page takes this much simulated time to print (0: at once); meanwhile the printer
    // answers the camera, so a job can be aborted or its cable pulled half way.
    void set_page_time(sim_time t) { page_time_ = t; }

    // What happened, for tests.
    struct job_t {
        int number;
        std::vector<uint32_t> file_ids;
        std::vector<std::filesystem::path> files;  // the pictures received
        int copies = 1;    // of the last printInfo that names them
        std::string date;  // the date printed on the last picture that has one
        std::string file_name; // the name printed on the last picture that has one
        std::string end;   // "" printed whole, "aborted" (abortJob), "lost" (fell silent), "cable pulled"
        std::string layout; // the job's layout code, empty when the job gives none
    };
    std::vector<job_t> jobs() const;
    std::vector<std::string> requests() const;  // the camera's DPS operations, in order
    bool discovered() const { return discovered_; }

private:
    struct reply {
        bool stalled = false;
        int response = -1;
        std::vector<uint32_t> params;
        std::vector<uint8_t> data;
    };
    reply transact(uint16_t code, const std::vector<uint32_t>& params, const std::vector<uint8_t>* out = nullptr);
    bool send_script(const std::string& name, const std::string& text);
    std::string fetch_name(uint32_t handle);
    bool discover();
    void on_request(const std::string& xml);
    // One event of the camera's handled: the object it announces fetched, a request answered.
    enum class event { none, request, response, gone };
    event take_event(sim_time within = 0);
    // Prints the page for the page time, answering the camera; false when the job ends there.
    bool print_page();
    void await_response();
    // Events waited through for the camera's answer to a notice before the printer goes on.
    static constexpr int RESPONSE_EVENTS = 8;
    // The answer to a request, and what the printer does once it is sent: "start" a job,
    // "continue" the paused one, or tell that the paused one was "aborted".
    std::string answer_for(const std::string& op, const std::string& xml, std::string* after);
    void print_job(const std::string& xml);
    // Prints the job's pictures from index from on (printed: pages done before).
    void run_job(job_t job, size_t from, size_t printed);
    void end_job(const job_t& job, size_t printed);
    // Printing, paused (a job waits for continueJob) or idle.
    std::string service_status() const;
    std::string device_status(const std::string& service, const std::string& end) const;
    void notify_device_status(const std::string& service, const std::string& end);
    void notify_job_status(size_t done, size_t total);

    usb_host& host_;
    usb_device_info info_;
    std::filesystem::path out_;
    std::string caps_file_;
    uint32_t tid_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<fault> fault_{fault::ok};
    std::atomic<int> busy_{0};
    std::atomic<bool> silent_{false};
    std::atomic<bool> discovered_{false};
    std::atomic<bool> tell_status_{false};  // a changed status to report to the camera
    std::atomic<sim_time> page_time_{0};
    bool aborted_ = false;  // an abortJob came while printing
    bool gone_ = false;     // the camera went away while printing
    bool printing_ = false;
    // A job stopped by a fault before picture next, with the pages done.
    struct paused_job_t {
        job_t job;
        size_t next = 0;
        size_t printed = 0;
    };
    std::optional<paused_job_t> paused_;
    mutable std::mutex mutex_;
    std::vector<job_t> jobs_;
    std::vector<std::string> requests_;
};

} // namespace sim
