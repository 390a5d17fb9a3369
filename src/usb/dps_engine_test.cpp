// The DPS engine against a printer played by the test: discovery objects, configurePrintService,
// the capability fetch item by item and paper size by paper size, printer notifications and
// getFileID, startJob, the busy and refused cases, answers that do not fit, files too large, and
// the 10-second time-out in simulated time. The test is the UIW task (slot 1); a small task takes
// the PTP slot and keeps what the engine posts there.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/usb/dps_engine.h"
#include "src/usb/pd_isys.h"
#include "src/usb/pd_object.h"
#include "src/usb/pd_port.h"
#include "src/usb/ptp_responder.h"

namespace {

// One message the engine posted to the PTP slot. The handle is copied out of the body's one-word
// cell, or is 0 when the message had no body.
struct ptp_note {
    uint32_t code;
    uint32_t handle;
};
// Entries are appended by the stub task and stay until the test starts again, so an index such as
// printer::seen remains valid between calls.
std::vector<ptp_note> g_ptp;

void ptp_stub(VP_INT)
{
    ISYS_RegisterSlot(PD_SLOT_PTP);
    for (;;) {
        pd_msg_t* m = nullptr;
        if (ISYS_Receive(&m, TMO_FEVR) != 0)
            return;
        // The code and handle are read before the release, because afterwards the message can no
        // longer be looked into.
        g_ptp.push_back({m->code, m->body ? *static_cast<uint32_t*>(m->body) : 0});
        pd_msg_release(m);
    }
}

const std::string HEAD = "<?xml version=\"1.0\"?>\r\n<dps xmlns=\"http://www.cipa.jp/dps/schema/\">\r\n";
// The result code goes ahead of the operation's element. The calls below keep the default
// 10000000, so the failures they provoke come from the body and not from the result.
std::string answer(const std::string& body, const char* result = "10000000")
{
    return HEAD + "<output><result>" + result + "</result>" + body + "</output></dps>\r\n";
}
std::string request(const std::string& body) { return HEAD + "<input>" + body + "</input></dps>\r\n"; }

// A complete device status that parses. 75000000 must occur once in it, because the last scenario
// finds that text and swaps it to mark the capabilities as changed.
const std::string DEVICE = "<dpsPrintServiceStatus>70010000</dpsPrintServiceStatus><jobEndReason>71000000"
                           "</jobEndReason><errorStatus>72000000</errorStatus><errorReason>73000000</errorReason>"
                           "<disconnectEnable>74010000</disconnectEnable><capabilityChanged>75000000"
                           "</capabilityChanged><newJobOK>76010000</newJobOK>";

// Plays both sides of the engine: ui() and the expect calls act as the UIW task, while event(),
// take_offer() and write() act as the printer. The usual round is ui(), take_offer(), write(),
// then an expect call.
struct printer {
    // The engine runs in its own task, so the test sleeps 5 ms to let it handle the message.
    // Without this, take_offer() could look into g_ptp before the engine had posted its offer.
    void settle() { dly_tsk(5); }

    // The body travels with the message, so the caller does not release it afterwards. A failing
    // ASSERT here leaves only this helper; the test itself goes on.
    void ui(uint32_t code, dps_record_t* body = nullptr)
    {
        ASSERT_EQ(ISYS_SendToSlot(PD_SLOT_DPS, pd_msg_new(code, body)), 0u);
        settle();
    }
    void event(uint32_t code, uint32_t handle)
    {
        // The cell comes from the pool and not from the stack, since the engine reads it in
        // another task after the message has been queued.
        auto* c = static_cast<uint32_t*>(pd_mem_get(4));
        *c = handle;
        ASSERT_EQ(ISYS_SendToSlot(PD_SLOT_DPS, pd_msg_new(code, c)), 0u);
        settle();
    }

    // The camera file offered last (since the previous call), read by the printer.
    std::string take_offer()
    {
        // Other codes, such as DPS_OBJ_ADDED, are skipped. Stopping at the first transfer request
        // and setting seen just past it means two queued offers are returned by two calls, in
        // order.
        for (size_t i = seen; i < g_ptp.size(); i++) {
            if (g_ptp[i].code != DPS_REQ_OBJ_TRANSFER)
                continue;
            seen = i + 1;
            const pd_object_t* o = pd_object_find(g_ptp[i].handle);
            // "(gone)" tells an offer whose object has vanished from the empty string, which means
            // that nothing was offered.
            if (!o)
                return "(gone)";
            // The text is copied before the event goes out. That event tells the engine the
            // printer has read the file, so the object and its data must not be used after it.
            std::string text(reinterpret_cast<const char*>(o->data), o->size);
            event(PTP_TO_DPS_SCRIPT_SEND, g_ptp[i].handle);
            return text;
        }
        seen = g_ptp.size();
        return "";
    }
    // The printer writes a file and says so.
    void write(const char* name, const std::string& text)
    {
        // The object store is given this buffer along with the name, so it is taken from the pool
        // and not freed here.
        auto* bytes = static_cast<uint8_t*>(pd_mem_get(uint32_t(text.size())));
        std::memcpy(bytes, text.data(), text.size());
        uint32_t handle = 0;
        ASSERT_EQ(pd_object_new_host_handle(&handle), 0u);
        ASSERT_EQ(pd_object_store_script(&handle, uint32_t(text.size()), bytes, name), 0u);
        event(PTP_TO_DPS_SCRIPT_RECEIVE, handle);
        EXPECT_EQ(pd_object_find(handle), nullptr) << "the printer's file is finished";
    }
    // The next report to the UIW task.
    pd_msg_t* report()
    {
        pd_msg_t* m = nullptr;
        // Waits up to 100 ms and gives null when nothing came. The caller releases what it gets.
        return ISYS_Receive(&m, 100) == 0 ? m : nullptr;
    }
    void expect_result(uint32_t code, dps_record_t** rec = nullptr)
    {
        pd_msg_t* m = report();
        ASSERT_NE(m, nullptr) << std::hex << code;
        ASSERT_EQ(m->code, DPS_OPERATION_RESULT) << std::hex << code;
        auto* r = static_cast<dps_op_result_t*>(m->body);
        EXPECT_EQ(r->code, code);
        // The record is a separate allocation behind the message body. It goes to the caller, who
        // must release it, or is released here; either way it is taken from the body before the
        // message goes.
        if (rec)
            *rec = r->rec;
        else
            dps_record_release(r->rec);
        pd_msg_release(m);
    }
    void expect_error(uint32_t kind, uint32_t code, int error)
    {
        pd_msg_t* m = report();
        ASSERT_NE(m, nullptr) << error;
        ASSERT_EQ(m->code, DPS_OPERATION_ERROR);
        const auto* e = static_cast<dps_op_error_t*>(m->body);
        EXPECT_EQ(e->kind, kind);
        EXPECT_EQ(e->code, code) << std::hex << e->code;
        EXPECT_EQ(e->error, error);
        pd_msg_release(m);
    }
    // Waits out the full 100 ms of report(), which counts as simulated time in the time-out check.
    void expect_quiet() { EXPECT_EQ(report(), nullptr); }

    // Index in g_ptp of the first entry take_offer() has not looked at yet.
    size_t seen = 0;
};

// Which capability item a getCapability asks for, and the paper size key.
std::string asked_item(const std::string& doc, std::string* key)
{
    // This matches the engine's exact layout: the tag (12 characters), the line break (2), four
    // tabs and "<" make the 19 skipped below. A change of indentation in the written document
    // would make the fetch end at once.
    const size_t at = doc.find("<capability>\r\n\t\t\t\t<");
    if (at == std::string::npos)
        return "";
    const size_t from = at + 19;
    // The name ends at the space before an attribute or at the slash of an empty element, so both
    // <qualities/> and <paperTypes paperSize="51000000"/> work.
    const size_t end = doc.find_first_of(" /", from);
    const std::string item = doc.substr(from, end - from);
    // paperSize=" is 11 characters long and the key after it is eight digits.
    const size_t k = doc.find("paperSize=\"", from);
    *key = k == std::string::npos ? "" : doc.substr(k + 11, 8);
    return item;
}

// Asks for the capabilities and answers every item the engine asks; returns what it asked.
std::vector<std::string> fetch_all(printer& p)
{
    p.ui(DPS_UI_GET_CAPABILITY);
    std::string doc;
    std::vector<std::string> asked;
    // A full fetch takes 14 rounds and ends in the 15th, when no offer is found. The limit of 30
    // stops an engine that keeps asking.
    for (int round = 0; round < 30; round++) {
        doc = p.take_offer();
        std::string key;
        const std::string item = asked_item(doc, &key);
        if (item.empty())
            break;
        asked.push_back(item + (key.empty() ? "" : "@" + key));
        std::string values;
        // The FF values here and in the paper sizes are unknown codes the engine has to drop.
        // Three known sizes remain, which gives three paperTypes and three layouts requests.
        if (item == "qualities")
            values = "50000000 50FF0000 50020000";
        else if (item == "paperSizes")
            values = "51000000 51FF0000 51010000 51020000";
        else if (item == "paperTypes" || item == "layouts")
            values = item == "layouts" ? "57010000" : "";
        else
            values = doc.find("<fileTypes/>") != std::string::npos ? "53010000 53180000" : "";
        const std::string open = "<" + item + (key.empty() ? "" : " paperSize=\"" + key + "\"") + ">";
        // Fills unkeyed items that are still empty. The 56000000 fallback ends up with
        // imageOptimizes alone, as fixedSizes and fileNamePrints are overwritten below. Keyed
        // items stay empty on purpose.
        if (values.empty() && key.empty())
            values = item == "croppings" ? "59010000" : item == "datePrints" ? "54010000" : "56000000";
        if (item == "fixedSizes")
            values = "58010000";
        if (item == "fileNamePrints")
            values = "55010000";
        // Only the middle size gets a paper type; 51000000 and 51020000 are answered with empty
        // lists.
        if (item == "paperTypes" && key == "51010000")
            values = "52010000";
        // The answer repeats the paperSize attribute of the question. Writing it makes the engine
        // offer its next question, which the next round picks up.
        p.write("HRSPONSE.DPS", answer("<getCapability><capability>" + open + values + "</" + item +
                                       "></capability></getCapability>"));
    }
    return asked;
}

// Eight unkeyed items, then two keyed ones for three sizes each: 14 in all. The paper sizes have
// to be known before the keyed items can be asked.
const std::vector<std::string> FETCH_ORDER = {
    "qualities", "paperSizes", "fileTypes", "datePrints", "fileNamePrints", "imageOptimizes", "fixedSizes",
    "croppings", "paperTypes@51000000", "paperTypes@51010000", "paperTypes@51020000", "layouts@51000000",
    "layouts@51010000", "layouts@51020000"};

TEST(dps_engine, with_a_printer)
{
    sim::run_in_task(
        [] {
            comsvc_init();
            // The list is global, so it is emptied to match the new printer below, whose seen
            // starts at 0.
            g_ptp.clear();
            ASSERT_EQ(pd_object_start(), 0u);
            ASSERT_EQ(ISYS_CreateMailboxes(), 0u);
            // The test task takes the UIW slot before the engine starts, so the engine's reports
            // have a receiver from the beginning.
            ISYS_RegisterSlot(PD_SLOT_UIW);
            sim::harness_task(90, ptp_stub);
            ASSERT_EQ(ISYS_StartISMTask(), 0u);
            ASSERT_EQ(ISYS_StartDPSTask(DPSM_Main), 0u);
            printer p;

            p.ui(DPS_UI_INITIALIZE);
            p.expect_result(DPS_UI_INITIALIZE);
            uint32_t scripts = 0;
            // With no output array the call just counts the objects.
            pd_object_enum(PD_ALL_STORAGES, 0, 0, nullptr, &scripts);
            EXPECT_EQ(scripts, 1u) << "DDISCVRY.DPS";
            EXPECT_TRUE(g_ptp.empty()) << "discovery goes without PTP posts";
            // A second initialize is refused and leaves the first in force, as the configure below
            // still works.
            p.ui(DPS_UI_INITIALIZE);
            p.expect_error(0, DPS_UI_INITIALIZE, DPS_E_REFUSED);
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.expect_error(0, DPS_UI_GET_DEVICE_STATUS, DPS_E_NO_SERVICE);

            // configurePrintService.
            p.ui(DPS_UI_CONFIGURE);
            std::string doc = p.take_offer();
            EXPECT_NE(doc.find("<dpsVersions>1.0</dpsVersions>"), std::string::npos) << doc;
            EXPECT_NE(doc.find("<vendorName>Tavrolinx</vendorName>"), std::string::npos);
            EXPECT_NE(doc.find("<vendorSpecificVersion>0.00</vendorSpecificVersion>"), std::string::npos);
            // The configure request has been read but not answered, so another request is turned
            // down at once. The pending one is not disturbed and completes with the answer below.
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.expect_error(0, DPS_UI_GET_DEVICE_STATUS, DPS_E_BUSY);
            p.write("HRSPONSE.DPS", answer("<configurePrintService><printServiceAvailable>30010000"
                                           "</printServiceAvailable><dpsVersions>1.0 1.1</dpsVersions>"
                                           "<vendorName>Printer Co</vendorName><productName>P-1</productName>"
                                           "</configurePrintService>"));
            dps_record_t* rec = nullptr;
            p.expect_result(DPS_UI_CONFIGURE, &rec);
            ASSERT_NE(rec, nullptr);
            EXPECT_STREQ(static_cast<dps_config_rec_t*>(rec)->vendor_name, "Printer Co");
            EXPECT_EQ(static_cast<dps_config_rec_t*>(rec)->version_count, 2);
            dps_record_release(rec);
            // Once configured, a repeat gets the same error as a request made before any service
            // existed.
            p.ui(DPS_UI_CONFIGURE);
            p.expect_error(0, DPS_UI_CONFIGURE, DPS_E_NO_SERVICE);

            // The capability fetch: every item, the keyed ones once per known paper size.
            EXPECT_EQ(fetch_all(p), FETCH_ORDER);
            p.expect_result(DPS_UI_GET_CAPABILITY, &rec);
            ASSERT_NE(rec, nullptr);
            auto* caps = static_cast<dps_capability_t*>(rec);
            // Three values were sent; dropping 50FF0000 moves 50020000 up to index 1.
            ASSERT_EQ(caps->lists[DPS_QUALITY].count, 2) << "the unknown quality is dropped";
            EXPECT_EQ(caps->lists[DPS_QUALITY].values[1], 0x50020000u);
            EXPECT_EQ(caps->lists[DPS_PAPER_SIZE].count, 3);
            // Sizes answered with an empty list keep their entry, so the count is 3 although just
            // entry 1 holds a value.
            ASSERT_EQ(caps->keyed[0].count, 3);
            EXPECT_EQ(caps->keyed[0].entries[1].paper_size, 0x51010000u);
            ASSERT_EQ(caps->keyed[0].entries[1].count, 1);
            EXPECT_EQ(caps->keyed[0].entries[1].values[0], 0x52010000u);
            EXPECT_EQ(caps->keyed[1].count, 3);
            dps_record_release(rec);

            // A printer notification while idle: answered, then reported once read.
            p.write("HREQUEST.DPS", request("<notifyDeviceStatus>" + DEVICE + "</notifyDeviceStatus>"));
            // The report is held back until the printer has read the answer, so the queue must
            // still be empty here.
            p.expect_quiet();
            doc = p.take_offer();
            EXPECT_NE(doc.find("<result>10000000</result>\r\n\t\t<notifyDeviceStatus/>"), std::string::npos) << doc;
            pd_msg_t* m = p.report();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->code, DPS_DEVICE_STATUS);
            EXPECT_EQ(static_cast<dps_device_status_t*>(m->body)->new_job_ok, 0x76010000u);
            dps_record_release(static_cast<dps_record_t*>(m->body));
            // The record was released with its own function, so the pointer is cleared to keep the
            // message release away from it.
            m->body = nullptr;
            pd_msg_release(m);

            // A request the camera does not serve gets a bare result of "not supported"; a broken one
            // the result of its parse status.
            p.write("HREQUEST.DPS", request("<getFileList/>"));
            EXPECT_NE(p.take_offer().find("<result>10020000</result>\r\n\t</output>"), std::string::npos);
            p.write("HREQUEST.DPS", request("<notifyJobStatus><prtPID>1</prtPID></notifyJobStatus>"));
            EXPECT_NE(p.take_offer().find("<result>10020002</result>\r\n\t\t<notifyJobStatus/>"), std::string::npos);
            // Reports arrive in order, so finding this one first also shows that the unsupported
            // getFileList caused none.
            p.expect_error(2, DPS_UI_NOTIFY_JOB_STATUS, DPS_E_JOB_PARSE);

            // startJob, and a printer notification while its answer is awaited: refused unanswered.
            auto* job = static_cast<dps_start_job_t*>(dps_record_new(DPS_START_JOB));
            job->info_count = 1;
            job->infos = static_cast<dps_print_info_t*>(dps_part_new(sizeof(dps_print_info_t)));
            job->infos[0].file_id = 2;
            job->job[DPS_QUALITY] = 0x50020000;
            p.ui(DPS_UI_START_JOB, job);
            doc = p.take_offer();
            EXPECT_NE(doc.find("<quality>50020000</quality>"), std::string::npos) << doc;
            p.write("HREQUEST.DPS", request("<notifyDeviceStatus>" + DEVICE + "</notifyDeviceStatus>"));
            // The status is not passed on to the UIW task either: the next report is already the
            // startJob result.
            EXPECT_EQ(p.take_offer(), "") << "no answer while a request awaits its own";
            p.write("HRSPONSE.DPS", answer("<startJob/>"));
            p.expect_result(DPS_UI_START_JOB);

            // A job the printer cannot do is never sent.
            job = static_cast<dps_start_job_t*>(dps_record_new(DPS_START_JOB));
            job->info_count = 1;
            job->infos = static_cast<dps_print_info_t*>(dps_part_new(sizeof(dps_print_info_t)));
            job->infos[0].file_id = 2;
            // 50010000 is not among the fetched qualities 50000000 and 50020000, so writing the
            // request fails before anything is offered.
            job->job[DPS_QUALITY] = 0x50010000;
            p.ui(DPS_UI_START_JOB, job);
            p.expect_error(0, DPS_UI_START_JOB, DPS_E_WRITE);
            EXPECT_EQ(p.take_offer(), "");

            // An answer of another operation, an answer too large to parse, no answer at all.
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.take_offer();
            p.write("HRSPONSE.DPS", answer("<getJobStatus><progress>001/001</progress></getJobStatus>"));
            p.expect_error(0, DPS_UI_GET_DEVICE_STATUS, DPS_E_MISMATCH);
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.take_offer();
            // The same status without the padding is accepted further down; the 1100 spaces alone
            // make this answer fail.
            p.write("HRSPONSE.DPS", answer("<!--" + std::string(1100, ' ') + "--><getDeviceStatus>" + DEVICE +
                                           "</getDeviceStatus>"));
            p.expect_error(0, DPS_UI_GET_DEVICE_STATUS, DPS_E_PARSE);
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.take_offer();
            SYSTIM t0{}, t1{};
            get_tim(&t0);
            // These 100 ms and the wait below both lie between t0 and t1. The 200 ms tolerance
            // covers the short settle delays before t0.
            p.expect_quiet();
            pd_msg_t* late = nullptr;
            EXPECT_EQ(ISYS_Receive(&late, 20000), 0u);
            get_tim(&t1);
            ASSERT_NE(late, nullptr);
            EXPECT_EQ(late->code, DPS_OPERATION_ERROR);
            EXPECT_EQ(static_cast<dps_op_error_t*>(late->body)->error, DPS_E_TIMEOUT);
            EXPECT_NEAR(double(systim_to_ms(t1) - systim_to_ms(t0)), 10000.0, 200.0);
            pd_msg_release(late);
            // Idle again: the next request goes out and is answered.
            p.ui(DPS_UI_GET_DEVICE_STATUS);
            p.take_offer();
            p.write("HRSPONSE.DPS", answer("<getDeviceStatus>" + DEVICE + "</getDeviceStatus>"));
            p.expect_result(DPS_UI_GET_DEVICE_STATUS);

            // The printer's capabilities changed: the next fetch reports the device status, marked
            // as seen, before its result.
            std::string changed = DEVICE;
            changed.replace(changed.find("75000000"), 8, "75010000");
            p.write("HREQUEST.DPS", request("<notifyDeviceStatus>" + changed + "</notifyDeviceStatus>"));
            // The text is not needed, but reading the answer is what releases the device status
            // report.
            p.take_offer();
            m = p.report();
            ASSERT_NE(m, nullptr);
            dps_record_release(static_cast<dps_record_t*>(m->body));
            m->body = nullptr;
            pd_msg_release(m);
            EXPECT_EQ(fetch_all(p), FETCH_ORDER);
            // Both reports are queued by now, so the status must be taken before the result. Its
            // flag is back to 75000000, although the printer sent 75010000.
            m = p.report();
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->code, DPS_DEVICE_STATUS);
            EXPECT_EQ(static_cast<dps_device_status_t*>(m->body)->capability_changed, 0x75000000u);
            dps_record_release(static_cast<dps_record_t*>(m->body));
            m->body = nullptr;
            pd_msg_release(m);
            p.expect_result(DPS_UI_GET_CAPABILITY);

            p.ui(DPS_UI_TERMINATE);
            p.expect_result(DPS_UI_TERMINATE);
            scripts = 0;
            pd_object_enum(PD_ALL_STORAGES, 0, 0, nullptr, &scripts);
            EXPECT_EQ(scripts, 0u) << "every DPS file is gone";
            // The tasks are deleted before the object store they use is closed.
            ISYS_DeleteDPSTask();
            ISYS_DeleteISMTask();
            pd_object_end();
        },
        {.priority = 100});
}

} // namespace
