// The PictBridge service: its start and stop with the state gate, and the UIW task's handling of
// what the DPS engine reports (the test stands in the engine's slot and sees its requests).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/comsvc/app_msg.h"
#include "src/usb/dps_engine.h"
#include "src/usb/pb_client.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_port.h"
#include "src/usb/pd_print_files.h"
#include "src/usb/pd_service.h"
#include "src/usb/ptp_responder.h"

namespace {

// These tests drive the PictBridge service from inside a simulated kernel task, with no printer
// attached. Two of them run the whole start and stop through PD_Initialize, PD_Terminate and
// PD_Cleanup and check the state number after each step. One starts the UIW task by itself,
// registers the test as the DPS engine, feeds it reports and compares the callbacks and requests
// that come out. The last covers the print client on top of the service. Callbacks leave short
// texts in g_calls, which a test clears before the step it wants to observe.
std::vector<std::string> g_calls;

// The lambdas capture nothing, because the setters take plain function pointers, so they can only
// write to g_calls. Codes are logged by their upper 16 bits in decimal: a service status of
// 0x70010000 becomes 0x7001, logged as "device 28673".
void set_callbacks()
{
    PD_SetCallback_DeviceStatus([](const pd_device_status_t* d) {
        g_calls.push_back("device " + std::to_string(d->print_service_status >> 16));
    });
    PD_SetCallback_CapabilityChange([] { g_calls.push_back("capability change"); });
    PD_SetCallback_Printable([](int p) { g_calls.push_back("printable " + std::to_string(p)); });
    PD_SetCallback_PrintEnd([](uint32_t r) { g_calls.push_back("print end " + std::to_string(r >> 16)); });
    PD_SetCallback_DisconnectEnable([](int e) { g_calls.push_back("disconnect enable " + std::to_string(e)); });
    PD_SetCallback_Connected([] { g_calls.push_back("connected"); });
    PD_SetCallback_Disconnected([] { g_calls.push_back("disconnected"); });
    PD_SetCallback_JobStatus([](const dps_job_status_t*) { g_calls.push_back("job status"); });
    PD_SetCallback_Error([](int32_t e) { g_calls.push_back("error " + std::to_string(e)); });
    PD_SetCallback_ResetDone([] { g_calls.push_back("reset done"); });
}

// The registered callbacks outlive a test, so one that sets them must clear them at its end, or a
// later test would still write to g_calls.
void clear_callbacks()
{
    PD_SetCallback_DeviceStatus(nullptr);
    PD_SetCallback_CapabilityChange(nullptr);
    PD_SetCallback_Printable(nullptr);
    PD_SetCallback_PrintEnd(nullptr);
    PD_SetCallback_DisconnectEnable(nullptr);
    PD_SetCallback_Connected(nullptr);
    PD_SetCallback_Disconnected(nullptr);
    PD_SetCallback_JobStatus(nullptr);
    PD_SetCallback_Error(nullptr);
    PD_SetCallback_ResetDone(nullptr);
}

TEST(pd_service, start_and_stop_with_the_state_gate)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            uint32_t v = 0;
            EXPECT_EQ(PD_Terminate(nullptr), PD_BAD_STATE);
            // A null completion record makes the call synchronous: state 2 and the running tasks
            // are checked on the next lines without any wait.
            ASSERT_EQ(PD_Initialize(nullptr), 0u);
            EXPECT_EQ(pd_status().state, 2);
            EXPECT_TRUE(ISYS_IsUIWTaskRunning() && ISYS_IsDPSTaskRunning() && ISYS_IsPTPTaskRunning());
            EXPECT_EQ(PD_Initialize(nullptr), PD_BAD_STATE);
            EXPECT_EQ(PD_SetSetting_Quality(0x50000000), PD_BAD_STATE) << "no capabilities yet";
            EXPECT_EQ(PD_GetSetting_Quality(&v), PD_BAD_STATE);
            // The same call with a valid pointer was just refused for its state, so this result
            // shows that the null pointer is checked before the state.
            EXPECT_EQ(PD_GetSetting_Quality(nullptr), PD_NULL_OUT);
            ASSERT_EQ(PD_Terminate(nullptr), 0u);
            EXPECT_EQ(pd_status().state, 0);
            // A synchronous stop takes down the ISM task too and goes straight back to state 0, so
            // PD_Cleanup has no part in this path.
            EXPECT_FALSE(ISYS_IsUIWTaskRunning() || ISYS_IsDPSTaskRunning() || ISYS_IsPTPTaskRunning() ||
                         ISYS_IsISMTaskRunning());
            // And once more: nothing was left behind that a second start trips over.
            ASSERT_EQ(PD_Initialize(nullptr), 0u);
            ASSERT_EQ(PD_Terminate(nullptr), 0u);
            EXPECT_NE(std::string(PD_GetVersionString()), "");
            EXPECT_EQ(std::string(PD_GetVersionString()), "PictBridge: 18:11:03 Dec  2 2010");
        },
        {.priority = 100});
}

// Asynchronous start and stop: each call returns at once and the completion function hears the
// result; a stop finished that way leaves the service for PD_Cleanup alone. The print-file list
// keeps the caller's paths in order.
std::vector<uint32_t> g_done;
TEST(pd_service, asynchronous_start_stop_cleanup_and_the_print_files)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            g_done.clear();
            // The record is static because the completion function is called after PD_Initialize
            // has returned. One record serves both the start and the stop, and each adds its
            // result to g_done.
            static pd_completion_t ctx{[](uint32_t result) { g_done.push_back(result); }};
            ASSERT_EQ(PD_Initialize(&ctx), 0u);
            // Sleeping lets the service's tasks run. The loop gives up after 100 sleeps, so a
            // completion that never comes fails the next check instead of hanging the test.
            for (int i = 0; i < 100 && g_done.empty(); i++)
                dly_tsk(10);
            EXPECT_EQ(g_done, std::vector<uint32_t>{0});
            EXPECT_EQ(pd_status().state, 2);
            EXPECT_TRUE(ISYS_IsDPSTaskRunning() && ISYS_IsPTPTaskRunning());
            EXPECT_EQ(PD_Cleanup(), PD_BAD_STATE) << "only after an asynchronous stop";

            ASSERT_EQ(PD_Terminate(&ctx), 0u);
            // The start's result is still in g_done, so the stop has finished when there is a
            // second entry.
            for (int i = 0; i < 100 && g_done.size() < 2; i++)
                dly_tsk(10);
            EXPECT_EQ(g_done, (std::vector<uint32_t>{0, 0}));
            // State 5 is where an asynchronous stop ends: the DPS and PTP tasks are gone, but
            // start and stop are both refused until PD_Cleanup brings the state back to 0.
            EXPECT_EQ(pd_status().state, 5);
            EXPECT_FALSE(ISYS_IsDPSTaskRunning() || ISYS_IsPTPTaskRunning());
            EXPECT_EQ(PD_Initialize(nullptr), PD_BAD_STATE);
            // Equal times before and after show that the refused stop did not sleep. Waiting for
            // an answer from the ended UIW task would have moved the clock.
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            EXPECT_EQ(PD_Terminate(nullptr), PD_BAD_STATE) << "its UIW task has ended: only the clean-up";
            get_tim(&t1);
            EXPECT_EQ(systim_to_ms(t1), systim_to_ms(t0)) << "refused at once";
            EXPECT_EQ(PD_Cleanup(), 0u);
            EXPECT_EQ(pd_status().state, 0);
            EXPECT_FALSE(ISYS_IsUIWTaskRunning() || ISYS_IsISMTaskRunning());
            EXPECT_EQ(PD_Cleanup(), PD_BAD_STATE);

            static const char* const files[] = {"D:\\DCIM\\100MEDIA\\TAVO0001.JPG", "D:\\DCIM\\100MEDIA\\TAVO0002.JPG"};
            PD_ClearPrintFiles();
            // A null path is refused with 1 and leaves the list empty, as the next two checks
            // show.
            EXPECT_EQ(PD_AddPrintFile(nullptr), 1u);
            EXPECT_EQ(PD_GetPrintFileCount(), 0u);
            EXPECT_EQ(PD_GetFirstPrintFile(), nullptr);
            for (const char* f : files)
                ASSERT_EQ(PD_AddPrintFile(f), 0u);
            EXPECT_EQ(PD_GetPrintFileCount(), 2u);
            // This compares addresses, not text. The list hands back the pointer it was given, so
            // a caller's strings must live as long as the list holds them; here they are static.
            EXPECT_EQ(PD_GetFirstPrintFile(), files[0]) << "the caller's own string";
            EXPECT_EQ(PD_GetNextPrintFile(), files[1]);
            EXPECT_EQ(PD_GetNextPrintFile(), nullptr);
            EXPECT_EQ(PD_GetFirstPrintFile(), files[0]) << "the cursor starts again";
            PD_ClearPrintFiles();
            EXPECT_EQ(PD_GetPrintFileCount(), 0u);
            EXPECT_EQ(PD_GetFirstPrintFile(), nullptr);
            PD_SetWidePaths(1);
            EXPECT_EQ(PD_GetWidePaths(), 1);
            PD_SetWidePaths(0);
            EXPECT_EQ(PD_GetWidePaths(), 0);
        },
        {.priority = 100});
}

// The test in the DPS engine's slot: the requests the UIW task made since the last call.
std::vector<uint32_t> requests()
{
    std::vector<uint32_t> codes;
    // The sleep gives the UIW task time to post its requests. After that the mailbox is polled
    // without waiting, so the loop ends as soon as it is empty, and a second call returns only
    // newer requests.
    dly_tsk(5);
    pd_msg_t* m = nullptr;
    while (ISYS_Receive(&m, TMO_POL) == 0) {
        codes.push_back(m->code);
        // Only the code is of interest here, so the message is released with its body pointer
        // already cleared.
        m->body = nullptr;
        pd_msg_release(m);
    }
    return codes;
}

// Posts one report to the UIW task and sleeps so that it is handled before the caller looks at the
// state or the callbacks. A failed ASSERT here leaves only this helper, and the test goes on.
void report(uint32_t code, void* body)
{
    ASSERT_EQ(ISYS_SendToSlot(PD_SLOT_UIW, pd_msg_new(code, body)), 0u);
    dly_tsk(5);
}

// Copies the value into a block from pd_mem_get, so a caller can pass a temporary while the
// message carries memory that stays valid after the call.
template <typename T>
T* body(T v)
{
    auto* b = static_cast<T*>(pd_mem_get(sizeof(T)));
    *b = v;
    return b;
}

// An operation's answer travels in two parts: a small block with the request's code, and the
// record it points to.
void result(uint32_t code, dps_record_t* rec) { report(DPS_OPERATION_RESULT, body(dps_op_result_t{code, rec})); }

// Builds a device status in which only the service status, the new-job flag and the capability
// flag vary. The default 0x75000000 reports no capability change, while 0x75010000 reports one.
// The job end reason is fixed at 0x71010000, which a print end logs as 0x7101, or 28929.
dps_record_t* device(uint32_t service, uint32_t new_job_ok, uint32_t changed = 0x75000000)
{
    auto* d = static_cast<dps_device_status_t*>(dps_record_new(DPS_GET_DEVICE_STATUS | DPS_OUTPUT));
    d->result = DPS_RESULT_OK;
    d->print_service_status = service;
    d->job_end_reason = 0x71010000;
    d->error_status = 0x72000000;
    d->error_reason = 0x73000000;
    d->disconnect_enable = 0x74010000;
    d->capability_changed = changed;
    d->new_job_ok = new_job_ok;
    return d;
}

TEST(pd_service, uiw_turns_reports_into_callbacks)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            g_calls.clear();
            set_callbacks();
            // PD_Initialize is not used here, since it would start the real engine. The status,
            // settings, mailboxes and slot it would otherwise need are set up by hand before the
            // UIW task starts.
            pd_status_reset();
            pd_settings_default();
            ASSERT_EQ(ISYS_CreateMailboxes(), 0u);
            // This task takes the engine's slot, so the UIW task's requests land in the mailbox
            // that requests() reads.
            ISYS_RegisterSlot(PD_SLOT_DPS);
            ASSERT_EQ(ISYS_StartUIWTask(UIW_TaskMain), 0u);
            dly_tsk(1);

            // Finding a printer moves the state to 3 and sends the configure request. The answer
            // to that request, not the discovery, brings state 4 and the connected callback.
            report(DPS_PTP_INFO, body(PTP_INFO_DISCOVERY));
            EXPECT_EQ(pd_status().state, 3);
            EXPECT_EQ(requests(), std::vector<uint32_t>{DPS_UI_CONFIGURE});
            // A busy printer is asked again, and nobody hears of it.
            report(DPS_OPERATION_ERROR, body(dps_op_error_t{0, DPS_UI_CONFIGURE, DPS_E_BUSY}));
            EXPECT_EQ(requests(), std::vector<uint32_t>{DPS_UI_CONFIGURE});
            EXPECT_TRUE(g_calls.empty());

            auto* cfg = static_cast<dps_config_rec_t*>(dps_record_new(DPS_CONFIGURE_PRINT_SERVICE | DPS_OUTPUT));
            cfg->result = DPS_RESULT_OK;
            cfg->print_service_available = 0x30010000;
            std::strcpy(cfg->vendor_name, "Printer Co");
            std::strcpy(cfg->product_name, "P-1");
            result(DPS_UI_CONFIGURE, cfg);
            EXPECT_EQ(pd_status().state, 4);
            EXPECT_EQ(g_calls, std::vector<std::string>{"connected"});
            EXPECT_EQ(PD_SetSetting_Quality(0x50000000), PD_BAD_STATE) << "capabilities not fetched yet";
            pd_printer_info_t* info = nullptr;
            ASSERT_EQ(PD_GetPrinterInfo(&info), 0u);
            EXPECT_STREQ(info->vendor_name, "Printer Co");
            PD_FreePrinterInfo(&info);
            EXPECT_EQ(info, nullptr);

            // The first device status asks for the capabilities.
            g_calls.clear();
            // Besides the two callbacks this sends the capability request and sets
            // capability_state to 1. Printable is not reported yet, although the printer is idle
            // and takes a new job.
            report(DPS_DEVICE_STATUS, device(0x70010000, 0x76010000));
            EXPECT_EQ(requests(), std::vector<uint32_t>{DPS_UI_GET_CAPABILITY});
            EXPECT_EQ(g_calls, (std::vector<std::string>{"device 28673", "disconnect enable 1"}));
            EXPECT_EQ(pd_status().capability_state, 1);

            auto* caps = static_cast<dps_capability_t*>(dps_record_new(DPS_GET_CAPABILITY | DPS_OUTPUT));
            caps->result = DPS_RESULT_OK;
            caps->lists[DPS_QUALITY].values = static_cast<uint32_t*>(dps_part_new(4));
            caps->lists[DPS_QUALITY].values[0] = 0x50010000;
            caps->lists[DPS_QUALITY].count = 1;
            // Paper types are listed per paper size. Each entry holds a count, its values and the
            // paper size as key, so 0x52020000 belongs to size 0x51000000 and 0x52010000 to size
            // 0x51010000.
            caps->keyed[0].entries = static_cast<dps_keyed_entry_t*>(dps_part_new(2 * sizeof(dps_keyed_entry_t)));
            caps->keyed[0].count = 2;
            caps->keyed[0].entries[0] = {1, static_cast<uint32_t*>(dps_part_new(4)), 0x51000000};
            caps->keyed[0].entries[0].values[0] = 0x52020000;
            caps->keyed[0].entries[1] = {1, static_cast<uint32_t*>(dps_part_new(4)), 0x51010000};
            caps->keyed[0].entries[1].values[0] = 0x52010000;  // not on the current paper size
            g_calls.clear();
            // The device status has not changed since the last report, so the stored capabilities
            // are what turns printable to 1.
            result(DPS_UI_GET_CAPABILITY, caps);
            EXPECT_EQ(g_calls, std::vector<std::string>{"printable 1"});

            // The stored capabilities decide the settings.
            pd_capability_list_t* list = nullptr;
            ASSERT_EQ(PD_GetCapability_Qualities(&list), 0u);
            ASSERT_NE(list, nullptr);
            EXPECT_EQ(list->count, 1u);
            EXPECT_EQ(list->values[0], 0x50010000u);
            PD_FreeCapability(&list);
            // No entry has this paper size as its key, which is an error. An empty list, as for
            // the file types below, is success with a null pointer, so callers must check the
            // pointer as well as the result.
            EXPECT_EQ(PD_GetCapability_PaperTypes(0x51020000, &list), PD_NOT_LISTED);
            EXPECT_EQ(list, nullptr);
            ASSERT_EQ(PD_GetCapability_PaperTypes(0x51000000, &list), 0u);
            EXPECT_EQ(list->paper_size, 0x51000000u);
            PD_FreeCapability(&list);
            ASSERT_EQ(PD_GetCapability_FileTypes(&list), 0u);
            EXPECT_EQ(list, nullptr) << "none listed: success without a list";
            struct Case {
                uint32_t (*set)(uint32_t);
                uint32_t value;
                uint32_t want;
            };
            // 0x50010000 passes because it is listed, while 0x50000000 and 0x53000000 pass without
            // being in a list. Paper type 0x52010000 is refused because it is listed only under
            // size 0x51010000. That size is refused as a setting too, because the paper size list
            // itself is empty.
            const Case cases[] = {
                {PD_SetSetting_Quality, 0x50010000, 0},          {PD_SetSetting_Quality, 0x50020000, PD_NOT_LISTED},
                {PD_SetSetting_Quality, 0x50000000, 0},          {PD_SetSetting_FileType, 0x53000000, 0},
                {PD_SetSetting_PaperType, 0x52020000, 0},        {PD_SetSetting_PaperType, 0x52010000, PD_NOT_LISTED},
                {PD_SetSetting_PaperSize, 0x51010000, PD_NOT_LISTED},
            };
            for (const Case& c : cases)
                EXPECT_EQ(c.set(c.value), c.want) << std::hex << c.value;
            uint32_t v = 0;
            // The refused 0x52010000 came after the accepted 0x52020000, so this also shows that a
            // refused value leaves the setting as it was.
            ASSERT_EQ(PD_GetSetting_PaperType(&v), 0u);
            EXPECT_EQ(v, 0x52020000u);

            // A change of capabilities without a callback only counts; printing to idle ends the job.
            g_calls.clear();
            // The first report goes to printing (0x7000) and the second back to idle (0x7001).
            // Only that step back fires print end; the idle status at the start of the test did
            // not.
            report(DPS_DEVICE_STATUS, device(0x70000000, 0x76010000, 0x75010000));
            report(DPS_DEVICE_STATUS, device(0x70010000, 0x76010000));
            EXPECT_EQ(pd_status().capability_change_count, 1);
            EXPECT_EQ(g_calls, (std::vector<std::string>{"device 28672", "device 28673", "print end 28929"}));
            EXPECT_TRUE(requests().empty());

            // A failed job sets the service idle and reports.
            g_calls.clear();
            // Unlike the busy answer to the configure request, this error is not retried but
            // handed to the error callback.
            report(DPS_OPERATION_ERROR, body(dps_op_error_t{0, DPS_UI_START_JOB, DPS_E_STATUS}));
            EXPECT_EQ(g_calls, std::vector<std::string>{"error -5"});

            // The cable pulled: not printable, disconnected once, the settings back to default.
            g_calls.clear();
            // Pulling the cable gives two reports. Each one sends a reset request to the engine,
            // but the callbacks fire once for the pair.
            report(DPS_PTP_INFO, body(PTP_INFO_DETACH));
            report(DPS_PTP_INFO, body(PTP_INFO_CLOSE_SESSION));
            EXPECT_EQ(g_calls, (std::vector<std::string>{"printable 0", "disconnected"}));
            EXPECT_EQ(requests(), (std::vector<uint32_t>{DPS_UI_RESET, DPS_UI_RESET}));
            EXPECT_EQ(pd_status().state, 2);
            EXPECT_EQ(pd_status().capability_state, 2);
            EXPECT_EQ(PD_GetCapability_Qualities(&list), PD_BAD_STATE);

            // The UIW task is told to end through its mailbox, so this must come before the task
            // and the mailboxes are deleted.
            report(PD_TERMINATE_UIW, nullptr);
            ISYS_DeleteUIWTask();
            ISYS_DeleteMailboxes();
            clear_callbacks();
            pd_status_reset();
        },
        {.priority = 100});
}

// The print client: a failed start leaves it stopped so the next class start tries again; the
// callbacks it registers post the applet's messages.
TEST(pd_service, print_client_start_stop_and_messages)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            pd_status_reset();
            ASSERT_EQ(PD_Initialize(nullptr), 0u);  // someone else holds the service
            // The class start returns 0 even though the service refused it. The outcome shows only
            // in pb_client_started and the result text, which is PD_BAD_STATE as eight hex digits.
            EXPECT_EQ(pb_class_start(), 0);
            EXPECT_FALSE(pb_client_started());
            EXPECT_STREQ(pb_client_result_text(), "01000805");
            ASSERT_EQ(PD_Terminate(nullptr), 0u);

            EXPECT_EQ(pb_class_start(), 0);
            EXPECT_TRUE(pb_client_started()) << "the start after a failed one goes through";
            EXPECT_STREQ(pb_client_result_text(), "SUCCESS");
            EXPECT_EQ(pb_class_start(), 0);
            EXPECT_TRUE(pb_client_started());

            // Each case calls a callback that the client registered at its start, straight from
            // the test task, so no printer or report is needed to see which message it posts.
            struct Case {
                void (*fire)();
                uint32_t msg;
            };
            const Case cases[] = {
                {[] { pd_callbacks().connected(); }, PB_MSG_CONNECTED},
                {[] { pd_callbacks().disconnected(); }, PB_MSG_DISCONNECTED},
                {[] { pd_callbacks().printable(1); }, PB_MSG_PRINTABLE},
                {[] { pd_callbacks().print_end(0x71010000); }, PB_MSG_PRINT_END},
                {[] { pd_callbacks().error(-2); }, PB_MSG_ERROR},
                {[] { pd_callbacks().reset_done(); }, PB_MSG_RESET_DONE},
                {[] {
                     const pd_device_status_t d{0x70010000, 0x72020000, 0x73010500};
                     pd_callbacks().device_status(&d);
                 },
                 PB_MSG_DEVICE_STATUS},
            };
            for (const Case& c : cases) {
                c.fire();
                hmsg_t got = 0;
                ASSERT_EQ(hmsg_trcv(&got, 10), E_OK);
                EXPECT_EQ(got, c.msg);
            }
            pd_callbacks().device_status(nullptr);
            hmsg_t none = 0;
            // The timeout also shows that the cases above left nothing queued, so each callback
            // posted just one message.
            EXPECT_EQ(hmsg_trcv(&none, 10), E_TMOUT) << "a null status posts nothing";

            EXPECT_EQ(pb_class_stop(), 0);
            EXPECT_FALSE(pb_client_started());
            EXPECT_EQ(pd_status().state, 0);
            // A second stop returns 0 as well, just as the second start did.
            EXPECT_EQ(pb_class_stop(), 0);
            clear_callbacks();

            // Both the negative codes and the larger positive ones have texts. Codes without one,
            // such as -14 and 0x10, give "Unknown".
            const std::pair<int32_t, const char*> texts[] = {
                {-1, "Err"}, {-2, "Timeout"}, {-13, "Task"}, {-14, "Unknown"}, {0x4000, "XML"},
                {0x0900, "SIC"}, {0x0100, "PD"}, {0x10, "Unknown"},
            };
            for (const auto& [code, text] : texts)
                EXPECT_STREQ(pb_error_text(code), text) << code;
        },
        {.priority = 100});
}

} // namespace
