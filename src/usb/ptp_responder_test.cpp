// The PTP responder driven as a printer drives it, one transaction at a time through a port that
// records what would go out on the pipes: session rules, transaction IDs, handles, parameters,
// data phases in pieces, refusals with their stalls, SendObjectInfo and SendObject of the DPS
// files, deferred and refused commands, cancel, disconnect and events.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/usb/pd_object.h"
#include "src/usb/ptp_dataset.h"
#include "src/usb/ptp_responder.h"
#include "src/usb/ptp_test_initiator.h"

namespace {

using pdtest::initiator;
using pdtest::sent_t;

// Builds the ObjectInfo dataset that a printer sends as the data phase of SendObjectInfo. The name
// is widened char by char, which is right for ASCII names only. The default size of 3 matches the
// three-byte file `<x>` sent later.
std::vector<uint8_t> object_info_dataset(const std::string& name, uint16_t format = 0x3002, uint32_t size = 3)
{
    pd_objinfo_t o{};
    o.format = format;
    o.compressed_size = size;
    std::u16string w(name.begin(), name.end());
    // The structure only borrows the buffer of w, so w has to live until ptp_write_object_info has
    // copied the name into b.
    o.filename = w.data();
    std::vector<uint8_t> b(2048);
    uint32_t len = 0;
    // A function that returns a value can't use ASSERT_EQ, so a failed write is recorded and the
    // function still returns len bytes.
    EXPECT_EQ(ptp_write_object_info(o, b, &len), 0u);
    b.resize(len);
    return b;
}

// The responder and the object store are global state behind free functions, so a fresh fixture
// object is not enough: run() sets both up before the body and takes them down after it.
class ptp_responder : public ::testing::Test {
protected:
    // Runs the body inside a simulator task. A failed ASSERT in the body leaves only the body, so
    // the reset and pd_object_end still follow; a failed ASSERT in the setup skips the body and
    // the teardown.
    template <typename F>
    void run(F body)
    {
        sim::run_in_task([&] {
            comsvc_init();
            ASSERT_EQ(pd_object_start(), 0u);
            ASSERT_EQ(pd_storage_init("D:\\"), 0u);
            // A 2000-byte object held in memory, as the DPS engine's scripts are.
            auto* bytes = static_cast<uint8_t*>(pd_mem_get(2000));
            // Byte i is i * 7 modulo 256, so a test can recompute what it reads back: byte 100 is
            // 700 - 512 = 188.
            for (int i = 0; i < 2000; i++)
                bytes[i] = uint8_t(i * 7);
            // The store fills in the handle through the pointer. The tests count on it being
            // 0x40000002, which the step table writes out as a literal, and on the next ones being
            // 0x40000003 and 0x40000004.
            script = 0;
            ASSERT_EQ(pd_object_store_script(&script, 2000, bytes, "DDISCVRY.DPS"), 0u);
            ptp_responder_start(host.port());
            ptp_on_connect();
            body();
            ptp_full_reset();
            pd_object_end();
        });
    }
    // OpenSession is accepted only with transaction 0 and a session ID other than 0, so the tests
    // number their own transactions from 2. A failed ASSERT here leaves this helper, not the test
    // that called it.
    void open_session()
    {
        ASSERT_EQ(host.run(0x1002, 0, {1}).response, PTP_RC_OK);
        ASSERT_TRUE(ptp_session_open());
    }
    initiator host;
    uint32_t script = 0;
};

// Plays one table of commands in order against one responder. Each row relies on the session state
// the earlier rows left, so moving a row across OpenSession or CloseSession changes its expected
// response.
TEST_F(ptp_responder, one_transaction_after_another)
{
    run([this] {
        struct step_t {
            const char* what;
            uint16_t code;
            uint32_t tid;
            std::vector<uint32_t> params;
            int response;
            bool stalled;
            std::vector<uint32_t> response_params;
        };
        // One value in four roles: as a storage ID it means every storage, as a transaction ID or
        // an object handle it is refused, and as the byte count of GetPartialObject it asks for
        // everything up to the end.
        const uint32_t ANY = 0xFFFFFFFF;
        // A refused operation stalls here only if it has a data phase: GetStorageIDs does,
        // GetNumObjects does not. GetPartialObject is cut at the object's 2000 bytes: offset 1500
        // with 1000 asked gives 500, offset 2000 gives 0 with OK, and offset 2001 is refused.
        const step_t steps[] = {
            {"GetDeviceInfo before the session", 0x1001, 0, {}, PTP_RC_OK, false, {}},
            {"GetNumObjects before the session", 0x1006, 1, {ANY}, PTP_RC_SESSION_NOT_OPEN, false, {}},
            {"GetStorageIDs before the session", 0x1004, 1, {}, PTP_RC_SESSION_NOT_OPEN, true, {}},
            {"CloseSession before the session", 0x1003, 1, {}, PTP_RC_SESSION_NOT_OPEN, false, {}},
            {"OpenSession with transaction 1", 0x1002, 1, {1}, PTP_RC_TRANSACTION, false, {}},
            {"OpenSession of session 0", 0x1002, 0, {0}, PTP_RC_INVALID_PARAMETER, false, {}},
            {"OpenSession", 0x1002, 0, {1}, PTP_RC_OK, false, {}},
            {"OpenSession again", 0x1002, 0, {2}, PTP_RC_SESSION_OPEN, false, {}},
            {"transaction 0", 0x1006, 0, {ANY}, PTP_RC_TRANSACTION, false, {}},
            {"transaction 0xFFFFFFFF", 0x1006, ANY, {ANY}, PTP_RC_TRANSACTION, false, {}},
            {"GetDeviceInfo with transaction 0 in the session", 0x1001, 0, {}, PTP_RC_TRANSACTION, true, {}},
            {"GetNumObjects", 0x1006, 2, {ANY}, PTP_RC_OK, false, {1}},
            {"GetNumObjects of the card's storage", 0x1006, 3, {PD_STORAGE_ID}, PTP_RC_OK, false, {0}},
            {"GetNumObjects of storage 0", 0x1006, 4, {0}, PTP_RC_INVALID_PARAMETER, false, {}},
            {"GetNumObjects in an association", 0x1006, 5, {ANY, 0, 5}, PTP_RC_PARAMETER_NOT_SUPPORTED, false, {}},
            {"GetNumObjects of format 0x3806", 0x1006, 6, {ANY, 0x3806}, PTP_RC_FORMAT, false, {}},
            {"GetNumObjects of scripts", 0x1006, 7, {ANY, 0x3002}, PTP_RC_OK, false, {1}},
            {"GetNumObjects with a fourth parameter", 0x1006, 8, {ANY, 0, 0, 9}, PTP_RC_INVALID_PARAMETER, false, {}},
            {"GetObjectHandles in an association", 0x1007, 9, {ANY, 0, 5}, PTP_RC_PARAMETER_NOT_SUPPORTED, true, {}},
            {"GetObjectHandles", 0x1007, 10, {ANY}, PTP_RC_OK, false, {}},
            {"GetStorageIDs", 0x1004, 11, {}, PTP_RC_OK, false, {}},
            {"GetStorageInfo", 0x1005, 12, {PD_STORAGE_ID}, PTP_RC_OK, false, {}},
            {"GetStorageInfo of another", 0x1005, 13, {0x00020001}, PTP_RC_STORE_NOT_AVAILABLE, true, {}},
            {"GetObjectInfo of handle 0", 0x1008, 14, {0}, PTP_RC_INVALID_PARAMETER, true, {}},
            {"GetObjectInfo of 0xFFFFFFFF", 0x1008, 15, {ANY}, PTP_RC_HANDLE, true, {}},
            {"GetObjectInfo of no object", 0x1008, 16, {0x1234}, PTP_RC_STORE_NOT_AVAILABLE, true, {}},
            {"GetObjectInfo", 0x1008, 17, {0x40000002}, PTP_RC_OK, false, {}},
            {"GetObject of 0xFFFFFFFF", 0x1009, 18, {ANY}, PTP_RC_HANDLE, true, {}},
            {"GetThumb of no object", 0x100A, 19, {0x1234}, PTP_RC_HANDLE, true, {}},
            {"GetPartialObject past the end", 0x101B, 20, {0x40000002, 2001, 10}, PTP_RC_INVALID_PARAMETER, true, {}},
            {"GetPartialObject at the end", 0x101B, 21, {0x40000002, 2000, 10}, PTP_RC_OK, false, {0}},
            {"GetPartialObject of the tail", 0x101B, 22, {0x40000002, 1500, 1000}, PTP_RC_OK, false, {500}},
            {"GetPartialObject whole", 0x101B, 23, {0x40000002, 0, ANY}, PTP_RC_OK, false, {2000}},
            {"an unknown operation", 0x9999, 24, {}, PTP_RC_NOT_SUPPORTED, false, {}},
            {"DeleteObject", 0x100B, 25, {0x40000002}, PTP_RC_NOT_SUPPORTED, false, {}},
            {"SendObject without SendObjectInfo", 0x100D, 26, {}, PTP_RC_NO_OBJECT_INFO, true, {}},
            {"SendObjectInfo to a parent", 0x100C, 27, {0, 0x80000002}, PTP_RC_PARAMETER_NOT_SUPPORTED, true, {}},
            {"SendObjectInfo to storage 2", 0x100C, 28, {0x00000002}, PTP_RC_STORAGE_ID, true, {}},
            {"CloseSession with a parameter", 0x1003, 29, {1}, PTP_RC_PARAMETER_NOT_SUPPORTED, false, {}},
            {"CloseSession", 0x1003, 30, {}, PTP_RC_OK, false, {}},
            {"GetNumObjects after the session", 0x1006, 31, {ANY}, PTP_RC_SESSION_NOT_OPEN, false, {}},
        };
        for (const step_t& s : steps) {
            const initiator::result_t r = host.run(s.code, s.tid, s.params);
            EXPECT_EQ(r.response, s.response) << s.what;
            EXPECT_EQ(r.stalled, s.stalled) << s.what;
            // An empty list means that the row does not check the response's parameters, not that
            // there must be none.
            if (!s.response_params.empty()) {
                EXPECT_EQ(r.params, s.response_params) << s.what;
            }
            // After a stall the refusal code stays readable for GetDevStatus. This call stands for
            // that report and sets the code back to OK before the next row.
            if (r.stalled)
                ptp_response_reported();
        }
        const auto notes = host.notes;
        ASSERT_GE(notes.size(), 2u);
        // The table sends OpenSession four times and only one is accepted, so the DPS engine must
        // hear of exactly one session.
        EXPECT_EQ(std::count(notes.begin(), notes.end(), std::pair<uint32_t, uint32_t>{PTP_TO_DPS_INFO, PTP_INFO_OPEN_SESSION}), 1);
        // The GetNumObjects refused after CloseSession must not add a notification, so the close
        // is still the last one.
        EXPECT_EQ(notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_INFO, PTP_INFO_CLOSE_SESSION}));
    });
}

TEST_F(ptp_responder, object_data_in_pieces_and_datasets)
{
    run([this] {
        open_session();
        const auto whole = host.run(0x1009, 2, {script});
        EXPECT_EQ(whole.response, PTP_RC_OK);
        // The 12-byte header counts towards the first transfer: 1012 data bytes go with it to make
        // 1024, and the other 988 follow.
        EXPECT_EQ(whole.pieces, (std::vector<size_t>{1024, 988}));
        ASSERT_EQ(whole.data.size(), 2000u);
        for (int i = 0; i < 2000; i++)
            ASSERT_EQ(whole.data[i], uint8_t(i * 7)) << i;
        // The first piece's header announces the whole container.
        const sent_t& head = host.sent[host.sent.size() - 3];
        // The transaction ended with two data pieces and a response, which puts the first piece
        // third from the end. Its length is 2000 data bytes plus the 12-byte header.
        EXPECT_EQ(head.hdr.length, 2012u);
        EXPECT_EQ(head.hdr.code, 0x1009);
        // Reading a script tells the DPS engine.
        EXPECT_EQ(host.notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_SCRIPT_SEND, script}));

        const auto handles = host.run(0x1007, 3, {0xFFFFFFFF});
        // A little-endian count of 1, then the single handle 0x40000002.
        EXPECT_EQ(handles.data, (std::vector<uint8_t>{1, 0, 0, 0, 0x02, 0, 0, 0x40}));
        const auto info = host.run(0x1008, 4, {script});
        ASSERT_EQ(info.response, PTP_RC_OK);
        pd_objinfo_t o{};
        ASSERT_EQ(ptp_parse_object_info(info.data, &o), 0u);
        EXPECT_EQ(o.format, 0x3002);
        EXPECT_EQ(o.compressed_size, 2000u);
        // The script reports the card's storage ID, although GetNumObjects for that storage counts
        // 0 objects in the table above.
        EXPECT_EQ(o.storage_id, PD_STORAGE_ID);
        EXPECT_EQ(o.filename[0], u'D');
        // The parsed file name belongs to the structure until this release, so it is checked
        // before.
        pd_objinfo_release(&o);
        const auto dev = host.run(0x1001, 5, {});
        EXPECT_EQ(dev.response, PTP_RC_OK);
        EXPECT_GT(dev.data.size(), 100u);
    });
}

// The file name decides when the DPS engine is told: HDISCVRY.DPS counts as discovery as soon as
// its SendObjectInfo completes, while HREQUEST.DPS is announced only once SendObject has brought
// the file.
TEST_F(ptp_responder, dps_files_from_the_printer)
{
    run([this] {
        open_session();
        const std::vector<uint8_t> disc = object_info_dataset("HDISCVRY.DPS"), xml = {'<', 'x', '>'};
        auto r = host.run(0x100C, 2, {0, 0}, &disc);
        EXPECT_EQ(r.response, PTP_RC_OK);
        // The third parameter is the new object's handle. Discovery takes 0x40000003 although no
        // file follows, so the request below gets 0x40000004.
        EXPECT_EQ(r.params, (std::vector<uint32_t>{0, 0, 0x40000003}));
        EXPECT_EQ(host.notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_INFO, PTP_INFO_DISCOVERY}));
        // Discovery used the object information up.
        r = host.run(0x100D, 3, {}, &xml);
        EXPECT_TRUE(r.stalled);
        EXPECT_EQ(r.response, PTP_RC_NO_OBJECT_INFO);
        ptp_response_reported();

        const std::vector<uint8_t> req = object_info_dataset("HREQUEST.DPS");
        const size_t notes = host.notes.size();
        r = host.run(0x100C, 4, {}, &req);
        EXPECT_EQ(r.params, (std::vector<uint32_t>{0, 0, 0x40000004}));
        EXPECT_EQ(host.notes.size(), notes) << "nothing at the SendObjectInfo's completion";
        r = host.run(0x100D, 5, {}, &xml);
        EXPECT_EQ(r.response, PTP_RC_OK);
        EXPECT_EQ(host.notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_SCRIPT_RECEIVE, 0x40000004}));
        const uint8_t* stored = pd_object_script_data(0x40000004);
        ASSERT_NE(stored, nullptr);
        // The three bytes are compared by length, so the stored script needs no terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(stored), 3), "<x>");

        // A data phase larger than the store was drained by the transport: an error response.
        ASSERT_EQ(host.run(0x100C, 6, {}, &req).response, PTP_RC_OK);
        r = host.run(0x100D, 7, {}, &xml, true);
        EXPECT_EQ(r.response, PTP_RC_GENERAL);
        EXPECT_EQ(host.last_error, PTP_ERR_STORE);
        // The same dataset was accepted in transaction 6, so the oversized data phase alone causes
        // this refusal.
        r = host.run(0x100C, 8, {}, &req, true);
        EXPECT_EQ(r.response, PTP_RC_GENERAL);
        // The responder goes on.
        EXPECT_EQ(host.run(0x1006, 9, {0xFFFFFFFF}).response, PTP_RC_OK);
    });
}

TEST_F(ptp_responder, commands_out_of_turn_cancel_disconnect_and_events)
{
    run([this] {
        open_session();
        // A second command while the first one's response is still being written waits for it.
        host.auto_complete = false;
        const std::vector<uint8_t> storage = {0xFF, 0xFF, 0xFF, 0xFF};
        // The first argument of feed is the container type: 1 for a command, 4 for an event.
        host.feed(1, 0x1006, 2, storage);
        host.feed(1, 0x1006, 3, storage);
        // Exactly one send is outstanding, the response to transaction 2. Nothing has gone out for
        // transaction 3 yet.
        ASSERT_EQ(host.sent.size(), host.completed + 1);
        // Completing the first response lets the waiting command run, and its own response is
        // completed here too.
        host.complete_all();
        ASSERT_GE(host.sent.size(), 2u);
        EXPECT_EQ(host.sent[host.sent.size() - 2].hdr.transaction, 2u);
        EXPECT_EQ(host.sent.back().hdr.transaction, 3u);
        EXPECT_EQ(host.sent.back().hdr.code, PTP_RC_OK);

        // A command during a data phase is refused without a response.
        const std::vector<uint8_t> h = {uint8_t(script), 0, 0, 0x40};
        // With completions held back, GetObject stays in its data phase after the first piece.
        host.feed(1, 0x1009, 4, h);
        const size_t sent = host.sent.size();
        EXPECT_EQ(host.feed(1, 0x1006, 5, storage), PTP_ERR_BUSY);
        EXPECT_EQ(host.sent.size(), sent);
        EXPECT_EQ(host.notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_ERROR, PTP_ERR_BUSY}));
        host.auto_complete = true;
        // Setting the count writes the abandoned piece off in the initiator's books without
        // reporting a completion to the responder. The next command then succeeds, which shows
        // that the refusal also ended the GetObject.
        host.completed = host.sent.size();
        EXPECT_EQ(host.run(0x1006, 6, {0xFFFFFFFF}).response, PTP_RC_OK);

        // Cancel while idle changes nothing; during a data phase it ends the transaction.
        EXPECT_EQ(host.feed(4, 0x4001, 6, {}), 0u);
        host.auto_complete = false;
        host.feed(1, 0x1009, 7, h);
        ptp_on_cancel();
        host.completed = host.sent.size();
        host.auto_complete = true;
        EXPECT_EQ(host.run(0x1006, 8, {0xFFFFFFFF}).response, PTP_RC_OK);
        EXPECT_EQ(host.feed(4, 0x4005, 9, {}), PTP_ERR_EVENT);

        // A transport's error during a data phase (a bulk-in write that failed) ends the
        // transaction without a response and tells the DPS engine; the next command is taken.
        host.auto_complete = false;
        host.feed(1, 0x1009, 10, h);
        const size_t before_error = host.sent.size();
        // The error comes back unchanged and reaches the DPS engine with the same value.
        EXPECT_EQ(ptp_on_transport_error("TRS_ERROR_SEND_OPE", 0x08000401), 0x08000401u);
        EXPECT_EQ(host.sent.size(), before_error) << "no response";
        EXPECT_EQ(host.notes.back(), (std::pair<uint32_t, uint32_t>{PTP_TO_DPS_ERROR, 0x08000401}));
        host.completed = host.sent.size();
        host.auto_complete = true;
        EXPECT_EQ(host.run(0x1006, 11, {0xFFFFFFFF}).response, PTP_RC_OK);
        // Bus events: suspend, resume and reset are taken, another is refused.
        for (uint32_t e : {0x10u, 0x11u, 0x12u})
            EXPECT_EQ(ptp_on_bus_event(e), 0u) << e;
        EXPECT_EQ(ptp_on_bus_event(0x13), PTP_ERR_BUS_EVENT);
        EXPECT_TRUE(ptp_session_open()) << "a suspend does not end the session";

        // Events for the DPS engine go out only in a session.
        EXPECT_EQ(ptp_send_dps_event(0x1003, script), 0u);
        ASSERT_EQ(host.events.size(), 1u);
        // Request 0x1003 goes out as event code 0x4009. The transaction ID is 0xFFFFFFFF because
        // the event belongs to no transaction, and the payload is the handle in little-endian
        // order.
        EXPECT_EQ(host.events[0].hdr.code, 0x4009);
        EXPECT_EQ(host.events[0].hdr.transaction, 0xFFFFFFFFu);
        EXPECT_EQ(host.events[0].bytes, h);
        // Requests run from 0x1001 to 0x1006, so 0x1007 is the first one refused.
        EXPECT_EQ(ptp_send_dps_event(0x1007, script), PTP_ERR_EVENT_REQ);

        // After a disconnect a command resets the responder again until the next connect.
        ptp_on_disconnect();
        EXPECT_FALSE(ptp_session_open());
        EXPECT_EQ(host.feed(1, 0x1001, 1, {}), PTP_ERR_RESET);
        // Outside a session the event is dropped but the call still returns 0, so only the
        // unchanged event count shows that nothing was sent.
        EXPECT_EQ(ptp_send_dps_event(0x1001, script), 0u);
        EXPECT_EQ(host.events.size(), 1u);
        ptp_on_connect();
        EXPECT_EQ(host.run(0x1001, 0, {}).response, PTP_RC_OK);
    });
}

} // namespace
