// The development host's side of the camera's debug-channel link: DCC frames, the link protocol
// (acknowledgements, sequence numbers, retries) and the transport with the host ports the
// camera calls: 0x4001 the file service rooted in a folder, 0x4002 the console service.
//
// The agent is driven word by word: words from the camera go in through from_target, words for
// the camera come out of to_target. The `hostlink` program moves them over a Unix socket; tests
// link the same class into the machine's channel directly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hostlink {

using bytes = std::vector<uint8_t>;

inline constexpr uint32_t MTU = 1400;
inline constexpr uint32_t HOST_NODE = 0x0a000002u;
inline constexpr uint16_t PORT_FILES = 0x4001;
inline constexpr uint16_t PORT_CONSOLE = 0x4002;
inline constexpr uint16_t TARGET_DBG = 1;
inline constexpr uint16_t TARGET_BRS = 2;
inline constexpr uint16_t TARGET_VTTY = 4;

// Little-endian helpers for payloads.
void put32(bytes& b, uint32_t v);
uint32_t get32(const uint8_t* p);
uint16_t get16(const uint8_t* p);

class file_service;

struct reply_t {
    int type = 0; // 2 reply, 4 error reply, 8 unreachable, 0 nothing (the link gave up)
    bytes payload;
};
using reply_fn = std::function<void(const reply_t&)>;

class agent {
public:
    struct options {
        std::string root;          // the folder served as the file port; empty: no file service
        bool trace = false;        // keep a trace of frames (link and transport)
        uint32_t retry_ms = 1000;  // a data frame not acknowledged within this is sent again
    };

    explicit agent(options opt);
    ~agent();
    agent(const agent&) = delete;
    agent& operator=(const agent&) = delete;

    // ---- The channel --------------------------------------------------------------------------
    void from_target(uint32_t word);
    bool to_target(uint32_t& word);
    bool has_output() const { return !out_words_.empty(); }
    // Time for retries (milliseconds, any monotonic source).
    void tick(uint64_t now_ms);

    // ---- Requests to the camera's ports -------------------------------------------------------
    void request(uint16_t port, const bytes& payload, uint16_t max_reply, reply_fn done);
    // The link's bulk modes: the host reads or writes target memory directly (the camera allows
    // them only when its debug services are on). done(false) when the camera ended the mode.
    void mem_read(uint32_t address, uint32_t length, std::function<void(bool, const bytes&)> done);
    void mem_write(uint32_t address, const bytes& data, std::function<void(bool)> done);
    // Sends a link frame of any type (probes, bad input in tests).
    void send_link_frame(uint8_t type, uint32_t length, uint32_t argument, const bytes& body = {});
    // Sends raw words (a broken frame in tests).
    void send_raw(const std::vector<uint32_t>& words);

    // ---- The console --------------------------------------------------------------------------
    // Text the camera's tasks write (command 6).
    std::function<void(std::string_view)> on_console;
    // Connects the console and opens channel 0 for every task (commands 3 and 5).
    void console_attach(uint32_t channel = 0, uint32_t task = 0);
    // Bytes typed at the console: delivered to the pending read, kept until there is one.
    void console_type(std::string_view text);
    bool console_reading() const { return read_pending_; }
    bool console_attached() const { return console_ok_; }

    // ---- Bookkeeping --------------------------------------------------------------------------
    std::vector<std::string>& trace() { return trace_; }
    // Faults for tests: the next n acknowledgements to the camera are not sent.
    void drop_acks(int n) { drop_acks_ = n; }
    uint64_t frames_in() const { return frames_in_; }
    uint64_t bad_frames() const { return bad_frames_; }

private:
    struct pending_call {
        uint16_t port;
        uint16_t fragment;
        reply_fn done;
        bytes collected;
        std::deque<bytes> rest; // frames of a long request still to send
        uint16_t seq;
        uint16_t max_reply;
    };
    struct bulk_t {
        int mode = 0; // 0 none, 1 read, 2 write
        uint8_t seq = 0;
        uint32_t address = 0;
        uint32_t block = 0;
        size_t done_bytes = 0;
        bytes data;
        std::function<void(bool, const bytes&)> read_done;
        std::function<void(bool)> write_done;
    };
    void bulk_frame(uint8_t type, const bytes& f);
    void bulk_next_write_block();

    void frame_in(const bytes& frame);
    void link_data(uint8_t seq, const bytes& body);
    void transport_in(const uint8_t* f, size_t n);
    void serve_request(uint16_t port, uint16_t max_reply, uint16_t fragment, uint32_t sender,
                       const uint8_t* payload, size_t n);
    void console_request(const uint8_t* p, size_t n, bytes& rep);
    uint16_t send_transport(uint16_t type, uint16_t port, uint16_t word6, uint32_t to_come, uint16_t seq,
                            const uint8_t* payload, size_t n);
    void queue_data(bytes frame);
    void send_next();
    void emit_frame(const bytes& payload);
    void note(std::string text);
    void deliver_input();

    options opt_;
    std::unique_ptr<file_service> files_;
    std::deque<uint32_t> out_words_;
    // DCC receive state.
    int rx_state_ = 0;
    uint32_t rx_len_word_ = 0;
    size_t rx_words_left_ = 0;
    bytes rx_buf_;
    // Link.
    uint8_t seq_ = 0;
    int last_rx_seq_ = -1;
    std::deque<bytes> data_queue_;
    bool outstanding_ = false;
    uint64_t sent_at_ = 0;
    uint64_t now_ = 0;
    int drop_acks_ = 0;
    // Transport.
    uint16_t fragment_ = 0;
    bool first_frame_ = true;
    uint16_t call_seq_ = 1;
    std::vector<pending_call> calls_;
    bulk_t bulk_;
    // Console.
    bool console_ok_ = false;
    bool connected_ = false;
    bool opened_ = false;
    uint64_t attach_again_at_ = 0;
    uint32_t attach_channel_ = 0;
    uint32_t attach_task_ = 0;
    bool read_pending_ = false;
    uint32_t read_channel_ = 0;
    uint32_t read_wanted_ = 0;
    std::string typed_;
    std::vector<std::string> trace_;
    uint64_t frames_in_ = 0;
    uint64_t bad_frames_ = 0;
};

} // namespace hostlink
