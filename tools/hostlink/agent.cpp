// The host's link and transport.
#include "tools/hostlink/agent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/hostlink/file_service.h"

namespace hostlink {
namespace {

// Each marker word is four ASCII characters read little-endian: bytes 44 45 50 5f make "DEP_" and
// 48 45 41 44 make "HEAD", the same eight bytes emit_frame puts first.
constexpr uint32_t W_DEP = 0x5f504544u, W_HEAD = 0x44414548u;
constexpr uint8_t L_DATA = 0x80, L_ACK = 0x40, L_PROBE_REPLY = 0x01;
// The link header is type, sequence, two zero bytes, length and argument: 4 + 4 + 4 = 12. The
// transport header is six 16-bit fields, two 32-bit words, the call sequence and two zero bytes:
// 12 + 8 + 4 = 24.
constexpr size_t LHDR = 12, THDR = 24;

// Labels for the trace only; the block types 0x0a and 0x05 have no entry and show as "?".
const char* link_name(uint8_t t)
{
    switch (t) {
    case 0x80: return "DATA";
    case 0x40: return "ACK";
    case 0x20: return "HOLD";
    case 0x02: return "PROBE";
    case 0x01: return "PROBE_REPLY";
    case 0x04: return "MEMRD";
    case 0x03: return "MEMRD_READY";
    case 0x0c: return "MEMWR";
    case 0x08: return "MEMWR_READY";
    default: return "?";
    }
}

uint32_t word_of(const uint8_t* p) { return get32(p); }

} // namespace

void put32(bytes& b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// Reads four bytes without a bounds check, so callers test the length first.
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

agent::agent(options opt) : opt_(std::move(opt))
{
    // With an empty root files_ stays null, and serve_request then answers the file port as
    // unreachable.
    if (!opt_.root.empty())
        files_ = std::make_unique<file_service>(opt_.root);
}

// Defined here because file_service is an incomplete type in agent.h, and unique_ptr needs the
// full type to delete it.
agent::~agent() = default;

void agent::note(std::string text)
{
    if (opt_.trace)
        trace_.push_back(std::move(text));
}

bool agent::to_target(uint32_t& word)
{
    // On an empty queue, word is left untouched and the result is false.
    if (out_words_.empty())
        return false;
    word = out_words_.front();
    out_words_.pop_front();
    return true;
}

void agent::send_raw(const std::vector<uint32_t>& words)
{
    out_words_.insert(out_words_.end(), words.begin(), words.end());
}

// One DCC frame: markers, length bytes, sums, payload, padding.
void agent::emit_frame(const bytes& payload)
{
    // The length goes high byte first, unlike the other fields. An acknowledgement of frame 5 has
    // 12 payload bytes with sum 0x40 + 5 = 0x45, so the header word is 00 0c 45 51, the last byte
    // being the sum of the other three. The whole frame is 8 + 4 + 12 + 8 = 32 bytes, or 8 words.
    bytes f = {'D', 'E', 'P', '_', 'H', 'E', 'A', 'D'};
    uint8_t sum = 0;
    for (uint8_t b : payload)
        sum = uint8_t(sum + b);
    const uint8_t hi = uint8_t(payload.size() >> 8), lo = uint8_t(payload.size());
    f.push_back(hi);
    f.push_back(lo);
    f.push_back(sum);
    f.push_back(uint8_t(hi + lo + sum));
    f.insert(f.end(), payload.begin(), payload.end());
    // The loop below takes four bytes at a time, so the frame must end on a word boundary. The
    // padding is counted neither in the length nor in the sum.
    while (f.size() % 4)
        f.push_back(0);
    for (char c : std::string("END_DATA"))
        f.push_back(uint8_t(c));
    for (size_t i = 0; i < f.size(); i += 4)
        out_words_.push_back(word_of(f.data() + i));
}

// Only a DATA frame takes a new sequence number; other types repeat the current one. The frame
// bypasses data_queue_, so tick never repeats it and an acknowledgement for it is not awaited.
void agent::send_link_frame(uint8_t type, uint32_t length, uint32_t argument, const bytes& body)
{
    bytes f = {type, type == L_DATA ? ++seq_ : seq_, 0, 0};
    put32(f, length);
    put32(f, argument);
    f.insert(f.end(), body.begin(), body.end());
    note(std::string("H>T ") + link_name(type) + " seq=" + std::to_string(f[1]) + " len=" + std::to_string(length));
    emit_frame(f);
}

void agent::from_target(uint32_t w)
{
    switch (rx_state_) {
    case 0: rx_state_ = w == W_DEP ? 1 : 0; return;
    // A second "DEP_" may be the true start of a frame after a stray one, so it keeps the search
    // at this step instead of starting over.
    case 1: rx_state_ = w == W_HEAD ? 2 : (w == W_DEP ? 1 : 0); return;
    case 2: {
        const uint8_t b0 = uint8_t(w), b1 = uint8_t(w >> 8), b2 = uint8_t(w >> 16), b3 = uint8_t(w >> 24);
        // A damaged length would make the receiver swallow the wrong number of words, so the
        // header is checked before it is used. The rejected word may itself open the next frame.
        if (uint8_t(b0 + b1 + b2) != b3) {
            ++bad_frames_;
            rx_state_ = w == W_DEP ? 1 : 0;
            return;
        }
        rx_len_word_ = w;
        const size_t len = size_t(b0) << 8 | b1;
        // Counts payload, padding and the 8-byte end marker in words: for a length of 13 that is
        // (13 + 3 + 8) / 4 = 6. Even an empty payload gives 2, so the countdown below never starts
        // at zero.
        rx_words_left_ = (len + (4 - len % 4) % 4 + 8) / 4;
        rx_buf_.clear();
        rx_state_ = 3;
        return;
    }
    default:
        for (int i = 0; i < 4; ++i)
            rx_buf_.push_back(uint8_t(w >> (8 * i)));
        if (--rx_words_left_ != 0)
            return;
        // Back to hunting for a marker before the checks, so a good and a bad frame both leave the
        // receiver ready for the next one.
        rx_state_ = 0;
        const size_t len = size_t(uint8_t(rx_len_word_)) << 8 | uint8_t(rx_len_word_ >> 8);
        const size_t pad = (4 - len % 4) % 4;
        uint8_t sum = 0;
        for (size_t i = 0; i < len; ++i)
            sum = uint8_t(sum + rx_buf_[i]);
        if (std::memcmp(rx_buf_.data() + len + pad, "END_DATA", 8) != 0 || sum != uint8_t(rx_len_word_ >> 16)) {
            ++bad_frames_;
            return;
        }
        rx_buf_.resize(len);
        frame_in(rx_buf_);
    }
}

void agent::frame_in(const bytes& f)
{
    // The code below, and bulk_frame after it, read the whole link header without further checks.
    if (f.size() < LHDR) {
        ++bad_frames_;
        return;
    }
    ++frames_in_;
    const uint8_t type = f[0], seq = f[1];
    const uint32_t len = get32(f.data() + 4);
    note(std::string("T>H ") + link_name(type) + " seq=" + std::to_string(seq) + " len=" + std::to_string(len));
    switch (type) {
    case L_DATA:
        // Only DATA has its length field compared with the body. A mismatch is dropped without an
        // acknowledgement, though frames_in_ has already counted it.
        if (len != f.size() - LHDR) {
            ++bad_frames_;
            return;
        }
        link_data(seq, bytes(f.begin() + LHDR, f.end()));
        return;
    case L_ACK:
        // Only the number of the frame at the front releases it, so a late second acknowledgement
        // of a repeated frame does not remove the next one. The flag must be cleared first, or
        // send_next would return at once.
        if (outstanding_ && !data_queue_.empty() && data_queue_.front()[1] == seq) {
            outstanding_ = false;
            data_queue_.pop_front();
            send_next();
        }
        return;
    case 0x03:
    case 0x0a:
    case 0x08:
    case 0x05: bulk_frame(type, f); return;
    default: return; // probe replies carry nothing the agent keeps
    }
}

void agent::mem_read(uint32_t address, uint32_t length, std::function<void(bool, const bytes&)> done)
{
    // There is one bulk slot: starting a transfer replaces the previous state, callbacks included,
    // so let one finish before starting another.
    bulk_ = bulk_t{};
    bulk_.mode = 1;
    bulk_.seq = seq_;
    bulk_.address = address;
    bulk_.data.reserve(length);
    bulk_.done_bytes = length; // bytes wanted
    bulk_.read_done = std::move(done);
    send_link_frame(0x04, length, address);
}

void agent::mem_write(uint32_t address, const bytes& data, std::function<void(bool)> done)
{
    // Here done_bytes starts at 0 and counts bytes the camera has confirmed, while in a read it
    // holds the total wanted. No data leaves until the ready reply (0x08) arrives.
    bulk_ = bulk_t{};
    bulk_.mode = 2;
    bulk_.seq = seq_;
    bulk_.address = address;
    bulk_.data = data;
    bulk_.write_done = std::move(done);
    send_link_frame(0x0c, uint32_t(data.size()), address);
}

void agent::bulk_next_write_block()
{
    // 3000 bytes go as blocks of 1396, 1396 and 208. Each is followed by one byte with its block
    // number and has no link header.
    const size_t n = std::min<size_t>(1396, bulk_.data.size() - bulk_.done_bytes);
    bytes block(bulk_.data.begin() + long(bulk_.done_bytes), bulk_.data.begin() + long(bulk_.done_bytes + n));
    block.push_back(uint8_t(bulk_.block));
    note("H>T memory block " + std::to_string(bulk_.block) + " len=" + std::to_string(n));
    emit_frame(block);
}

void agent::bulk_frame(uint8_t type, const bytes& f)
{
    const uint32_t arg = get32(f.data() + 8);
    if (bulk_.mode == 1) {
        const size_t wanted = bulk_.done_bytes;
        // Data counts only if it carries the block number last asked for. The ready reply (0x03)
        // counts only while block is 0, before the first request, so a repeat of it cannot skip a
        // block.
        if (type == 0x0a && arg == bulk_.block) {
            bulk_.data.insert(bulk_.data.end(), f.begin() + long(LHDR), f.end());
        } else if (type != 0x03 || bulk_.block != 0) {
            return;
        }
        // Also true straight after the ready reply when the wanted length is 0, so an empty read
        // ends without asking for a block.
        if (bulk_.data.size() >= wanted) {
            bytes end_frame = {0x0b, bulk_.seq, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            emit_frame(end_frame);
            bulk_.mode = 0;
            if (bulk_.read_done)
                bulk_.read_done(true, bulk_.data);
            return;
        }
        // Numbers run 1 to 127 and then return to 1; 0 is kept for a transfer that has not
        // started. A read of 3000 bytes asks for 1388, 1388 and 224 bytes as blocks 1, 2 and 3.
        bulk_.block = bulk_.block % 127 + 1;
        const uint32_t n = uint32_t(std::min<size_t>(1388, wanted - bulk_.data.size()));
        bytes req = {0xf0, bulk_.seq, 0, 0};
        put32(req, n);
        put32(req, bulk_.block);
        emit_frame(req);
        return;
    }
    if (bulk_.mode == 2) {
        if (type == 0x08 && bulk_.block == 0) {
            bulk_.block = 1;
            bulk_next_write_block();
            return;
        }
        // A confirmation for another block is ignored, so a repeated one cannot advance the
        // transfer twice.
        if (type != 0x05 || arg != bulk_.block)
            return;
        // Repeats the size calculation of bulk_next_write_block; both must use the same limit or
        // the next block would start at the wrong offset.
        bulk_.done_bytes += std::min<size_t>(1396, bulk_.data.size() - bulk_.done_bytes);
        if (bulk_.done_bytes >= bulk_.data.size()) {
            bytes end_frame = {0x07, bulk_.seq, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            emit_frame(end_frame);
            bulk_.mode = 0;
            if (bulk_.write_done)
                bulk_.write_done(true);
            return;
        }
        bulk_.block = bulk_.block % 127 + 1;
        bulk_next_write_block();
    }
}

void agent::link_data(uint8_t seq, const bytes& body)
{
    // Only the acknowledgement is withheld; the body is still handled, so a repeat from the camera
    // exercises the duplicate check below.
    if (drop_acks_ > 0) {
        --drop_acks_;
        note("H>T ACK dropped seq=" + std::to_string(seq));
    } else {
        // Acknowledged before the duplicate check, because a repeat suggests the earlier
        // acknowledgement was lost. It goes straight to the output, not behind frames waiting in
        // data_queue_.
        bytes ack = {L_ACK, seq, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        note("H>T ACK seq=" + std::to_string(seq));
        emit_frame(ack);
    }
    // last_rx_seq_ is an int starting at -1, which no 8-bit number equals, so a first frame
    // numbered 0 is accepted.
    if (int(seq) == last_rx_seq_) {
        note("repeat dropped seq=" + std::to_string(seq));
        return;
    }
    last_rx_seq_ = seq;
    transport_in(body.data(), body.size());
}

void agent::queue_data(bytes frame)
{
    data_queue_.push_back(std::move(frame));
    if (!outstanding_)
        send_next();
}

void agent::send_next()
{
    if (outstanding_ || data_queue_.empty())
        return;
    bytes& f = data_queue_.front();
    // The number is assigned on sending, not on queueing, so queued frames are numbered in the
    // order they leave. The frame stays at the front until acknowledged, ready for tick to repeat.
    f[1] = ++seq_;
    note("H>T DATA seq=" + std::to_string(f[1]) + " len=" + std::to_string(f.size() - LHDR));
    emit_frame(f);
    outstanding_ = true;
    sent_at_ = now_;
}

void agent::tick(uint64_t now_ms)
{
    now_ = now_ms;
    // Zero means no attach is scheduled. The time is cleared first so that this runs once per
    // request for another try.
    if (attach_again_at_ && now_ >= attach_again_at_) {
        attach_again_at_ = 0;
        console_attach(attach_channel_, attach_task_);
    }
    if (outstanding_ && now_ - sent_at_ >= opt_.retry_ms && !data_queue_.empty()) {
        // The same frame with the same sequence number: the camera drops it if it had it.
        note("H>T DATA retry seq=" + std::to_string(data_queue_.front()[1]));
        emit_frame(data_queue_.front());
        sent_at_ = now_;
    }
}

uint16_t agent::send_transport(uint16_t type, uint16_t port, uint16_t word6, uint32_t to_come, uint16_t seq,
                               const uint8_t* payload, size_t n)
{
    uint16_t frag;
    // Only a request uses up the special first number; a reply sent earlier takes an ordinary one.
    // Later numbers skip 0 on wrapping: 65535 is followed by 1.
    if (first_frame_ && type == 1) {
        frag = 0; // the camera's transport starts afresh with this agent's first request
        first_frame_ = false;
    } else {
        if (++fragment_ == 0)
            fragment_ = 1;
        frag = fragment_;
    }
    // The sequence byte stays 0 here and is filled in by send_next.
    bytes f = {L_DATA, 0, 0, 0};
    put32(f, uint32_t(THDR + n));
    put32(f, 0);
    // word6 depends on the type: in a request it is the longest reply accepted, in a reply the
    // fragment number being answered. transport_in reads the same field both ways.
    const uint16_t h16[] = {type, port, uint16_t(n), word6, frag, 0};
    for (uint16_t v : h16) {
        f.push_back(uint8_t(v));
        f.push_back(uint8_t(v >> 8));
    }
    put32(f, HOST_NODE);
    put32(f, to_come);
    f.push_back(uint8_t(seq));
    f.push_back(uint8_t(seq >> 8));
    f.push_back(0);
    f.push_back(0);
    if (n)
        f.insert(f.end(), payload, payload + n);
    note("H>T transport type=" + std::to_string(type) + " port=" + std::to_string(port) + " len=" + std::to_string(n) +
         " frag=" + std::to_string(frag));
    queue_data(std::move(f));
    return frag;
}

void agent::request(uint16_t port, const bytes& payload, uint16_t max_reply, reply_fn done)
{
    const uint16_t seq = call_seq_++;
    if (call_seq_ == 0)
        call_seq_ = 1;
    // A request longer than one MTU goes frame by frame: the camera answers each but the last
    // with an empty reply, which asks for the next.
    std::deque<bytes> frames;
    // The second condition gives an empty payload one empty frame. A payload of 3000 bytes becomes
    // 1400, 1400 and 200, and the first frame announces 2 to come.
    for (size_t at = 0; at < payload.size() || frames.empty(); at += MTU)
        frames.emplace_back(payload.begin() + long(at), payload.begin() + long(std::min(payload.size(), at + MTU)));
    bytes first = std::move(frames.front());
    frames.pop_front();
    const uint32_t to_come = uint32_t(frames.size());
    calls_.push_back({port, 0, std::move(done), {}, std::move(frames), seq, max_reply});
    const size_t index = calls_.size() - 1;
    const uint16_t frag = send_transport(1, port, max_reply, to_come, seq, first.data(), first.size());
    // The number is known only once the frame is built; transport_in needs it to match the reply
    // to this call.
    calls_[index].fragment = frag;
}

void agent::transport_in(const uint8_t* f, size_t n)
{
    if (n < THDR) {
        ++bad_frames_;
        return;
    }
    const uint16_t type = get16(f), port = get16(f + 2), len = get16(f + 4), w6 = get16(f + 6);
    const uint16_t frag = get16(f + 8);
    const uint32_t sender = get32(f + 12), to_come = get32(f + 16);
    // The stated length must fit in what arrived; bytes beyond it are ignored.
    if (len > n - THDR) {
        ++bad_frames_;
        return;
    }
    note("T>H transport type=" + std::to_string(type) + " port=" + std::to_string(port) + " len=" + std::to_string(len) +
         " frag=" + std::to_string(frag));
    if (type == 1) {
        serve_request(port, w6, frag, sender, f + THDR, len);
        return;
    }
    for (size_t i = 0; i < calls_.size(); ++i) {
        pending_call& c = calls_[i];
        // A reply belongs to the call whose port and latest fragment number it names. One that
        // matches no call is dropped.
        if (c.port != port || c.fragment != w6)
            continue;
        // An empty reply asks for the next part, which gets a new fragment number but keeps the
        // call's sequence. An error or unreachable reply falls through and ends the call, even
        // with parts unsent.
        if (!c.rest.empty() && type == 2 && len == 0) {
            bytes next = std::move(c.rest.front());
            c.rest.pop_front();
            const uint32_t left = uint32_t(c.rest.size());
            c.fragment = send_transport(1, c.port, c.max_reply, left, c.seq, next.data(), next.size());
            return;
        }
        c.collected.insert(c.collected.end(), f + THDR, f + THDR + len);
        if (to_come != 0 && type == 2) {
            // An intermediate frame: the camera answers multi-frame replies one frame at a time.
            c.fragment = frag;
            return;
        }
        // Result and callback are moved out and the entry erased before the callback runs, because
        // it may call request, which can reallocate calls_ and leave c dangling.
        reply_t r{type, std::move(c.collected)};
        reply_fn done = std::move(c.done);
        calls_.erase(calls_.begin() + long(i));
        if (done)
            done(r);
        return;
    }
}

void agent::serve_request(uint16_t port, uint16_t max_reply, uint16_t fragment, uint32_t sender, const uint8_t* p,
                          size_t n)
{
    bytes rep;
    uint16_t type = 2;
    if (port == PORT_FILES && files_) {
        type = files_->serve(p, n, rep) ? 2 : 4;
    } else if (port == PORT_CONSOLE) {
        console_request(p, n, rep);
    } else {
        send_transport(8, port, fragment, 0, 0, nullptr, 0);
        return;
    }
    if (rep.size() > max_reply) {
        // The camera would refuse a reply longer than it accepts: answer with an error instead.
        rep.clear();
        put32(rep, 22);
        type = 4;
        // If even the four-byte error code is too long, for instance with a limit of 3, the error
        // goes out with no payload.
        if (rep.size() > max_reply)
            rep.clear();
    }
    (void)sender;
    send_transport(type, port, fragment, 0, 0, rep.data(), rep.size());
}

void agent::console_request(const uint8_t* p, size_t n, bytes& rep)
{
    uint32_t status = 2, count = 0;
    // A message shorter than its four-word header is read as command 0 and gets status 2. The
    // cases below can therefore subtract 16 and read word 3 without checking n.
    const uint32_t cmd = n >= 16 ? get32(p) : 0;
    const uint32_t channel = n >= 16 ? get32(p + 4) : 0, task = n >= 16 ? get32(p + 8) : 0;
    switch (cmd) {
    case 6: {
        const size_t data = n - 16;
        // The view points into the received frame, so a handler that keeps the text must copy it.
        if (on_console)
            on_console(std::string_view(reinterpret_cast<const char*>(p + 16), data));
        status = 1;
        count = uint32_t(data);
        break;
    }
    case 7:
        read_pending_ = true;
        read_channel_ = channel;
        read_wanted_ = get32(p + 12);
        status = 1;
        break;
    case 9:
        console_ok_ = false;
        status = 1;
        break;
    default: break;
    }
    put32(rep, status);
    put32(rep, channel);
    put32(rep, task);
    put32(rep, count);
    // Text typed before the camera asked is waiting in typed_ and can satisfy this read at once.
    if (cmd == 7)
        deliver_input();
}

void agent::console_attach(uint32_t channel, uint32_t task)
{
    // Kept so that tick can repeat the attach with the same arguments.
    attach_channel_ = channel;
    attach_task_ = task;
    // A camera still booting has no console port yet: both steps are asked again a little later.
    const auto again = [this] { attach_again_at_ = now_ + 200; };
    bytes connect;
    put32(connect, 3);
    put32(connect, 0);
    put32(connect, 0);
    put32(connect, 0);
    request(TARGET_VTTY, connect, 16, [this, again](const reply_t& r) {
        if (r.type == 8)
            again();
        else if (r.type == 2)
            connected_ = true; // done, or refused because it is connected already
        // Worked out in both callbacks, so the console counts as attached whichever step succeeds
        // last.
        console_ok_ = connected_ && opened_;
    });
    bytes open;
    put32(open, 5);
    put32(open, channel);
    put32(open, task);
    put32(open, 0);
    // Unlike the connect step, a normal reply is not enough here: its first word must also be
    // status 1.
    request(TARGET_VTTY, open, 16, [this, again](const reply_t& r) {
        if (r.type == 8)
            again();
        else if (r.type == 2 && r.payload.size() >= 4 && get32(r.payload.data()) == 1)
            opened_ = true;
        console_ok_ = connected_ && opened_;
    });
    // A read the camera asked an earlier agent for would wait forever: empty input ends it, and
    // the reader asks again (a reader with nothing pending ignores it).
    bytes release;
    put32(release, 10);
    put32(release, channel);
    put32(release, 0);
    put32(release, 0);
    request(TARGET_VTTY, release, 16, [](const reply_t&) {});
}

void agent::console_type(std::string_view text)
{
    typed_.append(text);
    deliver_input();
}

void agent::deliver_input()
{
    if (!read_pending_ || typed_.empty())
        return;
    // The four header words take 16 bytes of the frame, leaving 1384 for text.
    const size_t room = MTU - 16;
    size_t n = typed_.size();
    if (n > read_wanted_)
        n = read_wanted_;
    if (n > room)
        n = room;
    // A console read takes what has been typed so far, up to a line end.
    const size_t nl = typed_.find_first_of("\r\n");
    // With "ls\ncd" typed and 80 bytes wanted, the line end is at index 2, so "ls\n" is sent and
    // "cd" waits for the next read.
    if (nl != std::string::npos && nl + 1 < n)
        n = nl + 1;
    bytes msg;
    put32(msg, 10);
    put32(msg, read_channel_);
    put32(msg, 0);
    put32(msg, uint32_t(n));
    msg.insert(msg.end(), typed_.begin(), typed_.begin() + long(n));
    typed_.erase(0, n);
    // Each read gets one answer; further text is held until the camera sends command 7 again.
    read_pending_ = false;
    request(TARGET_VTTY, msg, 16, [](const reply_t&) {});
}

} // namespace hostlink
