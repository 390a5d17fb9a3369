// The printer's side of the PTP responder in the tests: a port that records what would go out on
// the pipes, completes each send as the transport would, and runs one transaction at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "src/usb/ptp_responder.h"

namespace pdtest {

// Plays both neighbours of the responder, the transport below it and the host beyond. The
// callbacks from port() append what the responder puts out to sent, events and notes, and count
// its stalls; run() feeds a command and, if wanted, a data container, then folds what was added to
// sent into a result_t. The records grow across transactions, so run() notes where its own part
// starts. The responder must have been started with port() first, and the object must stay where
// it is, since ctx points to it.
struct sent_t {
    bool has_hdr;
    sic_container_hdr_t hdr;
    std::vector<uint8_t> bytes;
    bool end;
};

// The transport as the responder sees it, and the initiator's side of each transaction.
struct initiator {
    std::vector<sent_t> sent;
    std::vector<sent_t> events;
    std::vector<std::pair<uint32_t, uint32_t>> notes;
    int stalls = 0;
    bool auto_complete = true;
    size_t completed = 0;
    uint32_t last_error = 0;

    ptp_port_t port()
    {
        ptp_port_t p{};
        p.send = [](void* c, const sic_container_hdr_t* h, std::span<const uint8_t> b, bool end) -> uint32_t {
            static_cast<initiator*>(c)->sent.push_back({h != nullptr, h ? *h : sic_container_hdr_t{},
                                                        std::vector<uint8_t>(b.begin(), b.end()), end});
            return 0;
        };
        p.event = [](void* c, const sic_container_hdr_t& h, std::span<const uint8_t> b) -> uint32_t {
            static_cast<initiator*>(c)->events.push_back({true, h, std::vector<uint8_t>(b.begin(), b.end()), true});
            return 0;
        };
        p.stall = [](void* c) { static_cast<initiator*>(c)->stalls++; };
        p.notify = [](void* c, uint32_t m, uint32_t v) { static_cast<initiator*>(c)->notes.push_back({m, v}); };
        p.ctx = this;
        return p;
    }

    // Every send completes in turn, as the transport reports them.
    void complete_all()
    {
        // Completing one send can make the responder push the next, so the size is read again on
        // each pass: one entry whose completion adds two more gives three completions.
        while (completed < sent.size()) {
            completed++;
            if (uint32_t rc = ptp_on_send_complete())
                last_error = rc;
        }
    }

    uint32_t feed(uint16_t type, uint16_t code, uint32_t tid, const std::vector<uint8_t>& payload, bool overflow = false)
    {
        // The length counts the header too: 12 bytes and two parameters give 20. overflow only
        // marks the container; the payload is passed whole.
        const sic_container_t c{{uint32_t(SIC_HDR_BYTES + payload.size()), type, code, tid}, payload, overflow};
        const uint32_t rc = ptp_on_container(c);
        if (rc)
            last_error = rc;
        if (auto_complete)
            complete_all();
        return rc;
    }

    struct result_t {
        int response = -1;      // the response code, -1 when none was sent
        bool stalled = false;
        std::vector<uint32_t> params;
        std::vector<uint8_t> data;
        std::vector<size_t> pieces;
    };

    result_t run(uint16_t code, uint32_t tid, std::vector<uint32_t> params, const std::vector<uint8_t>* data = nullptr,
                 bool overflow = false)
    {
        const size_t first = sent.size();
        const int stalls_before = stalls;
        last_error = 0;
        std::vector<uint8_t> p;
        // Parameters go out low byte first: 0x00010002 becomes 02 00 01 00.
        for (uint32_t v : params)
            for (int k = 0; k < 4; k++)
                p.push_back(uint8_t(v >> (8 * k)));
        feed(1, code, tid, p);
        // A command already answered or stalled gets no data phase.
        if (data && sent.size() == first && stalls == stalls_before)
            feed(2, code, tid, *data, overflow);
        result_t r;
        r.stalled = stalls != stalls_before;
        // After a stall the code comes from the responder itself, as it does for the GetDevStatus
        // answer; a response container in sent would still replace it below.
        if (r.stalled)
            r.response = ptp_response_code();
        for (size_t i = first; i < sent.size(); i++) {
            const sent_t& s = sent[i];
            if (s.has_hdr && s.hdr.type == 3) {
                r.response = s.hdr.code;
                EXPECT_EQ(s.hdr.transaction, tid) << "the response carries the command's transaction";
                for (size_t k = 0; k + 4 <= s.bytes.size(); k += 4)
                    r.params.push_back(uint32_t(s.bytes[k]) | uint32_t(s.bytes[k + 1]) << 8 |
                                       uint32_t(s.bytes[k + 2]) << 16 | uint32_t(s.bytes[k + 3]) << 24);
                continue;
            }
            if (s.has_hdr) {
                EXPECT_EQ(s.hdr.type, 2);
            }
            r.data.insert(r.data.end(), s.bytes.begin(), s.bytes.end());
            // A piece counts its header, data does not: a header with 500 bytes adds 500 bytes to
            // data and a piece of 512.
            r.pieces.push_back(s.bytes.size() + (s.has_hdr ? SIC_HDR_BYTES : 0));
        }
        return r;
    }
};

} // namespace pdtest
