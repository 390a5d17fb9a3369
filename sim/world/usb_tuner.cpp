// The tuning tool peer: the tuning class's transactions over the built-in host.
#include "sim/world/usb_tuner.h"
#include "sim/world/tool_words.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

using tool_words::hex_bytes;
using tool_words::hex_of;
using tool_words::number;

constexpr uint32_t CMD_SIGNATURE = 0x55434d44, ACK_SIGNATURE = 0x5552aaaa, REPLY_SIGNATURE = 0x55525350;
constexpr size_t CMD_BYTES = 32, ACK_BYTES = 8, REPLY_BYTES = 16;
// The largest block a line may move: the tool's own bound, well above the class's largest table.
constexpr size_t BLOCK_MAX = 1u << 20;
// How long the tool waits for an answer the camera may not send (a refused command has no reply).
constexpr sim_time ANSWER_WITHIN = 500 * MS;

// Writes v at offset at, low byte first, whatever the byte order of the host. There is no bounds
// check, so the caller must have sized b to hold at + 4 bytes.
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
// Reads the word back in the same order and gives 0 when fewer than four bytes are left. The last
// byte is widened before its shift, because shifting an int by 24 could reach the sign bit.
uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    return at + 4 <= b.size() ? uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24) : 0;
}

// The word at 4 holds the code in its low half and the number of sizes in its high half: "get
// 0x30e 0 16" gives 0x0001030e there and 16 at offset 16. The block has room for four sizes;
// run_line passes none or one.
std::vector<uint8_t> command_block(uint32_t code, uint32_t arg, const std::vector<uint32_t>& sizes)
{
    std::vector<uint8_t> b(CMD_BYTES, 0);
    put32(b, 0, CMD_SIGNATURE);
    put32(b, 4, (code & 0xffff) | uint32_t(sizes.size()) << 16);
    put32(b, 8, arg);
    for (size_t i = 0; i < sizes.size(); ++i)
        put32(b, 16 + 4 * i, sizes[i]);
    return b;
}

} // namespace

usb_tuner::usb_tuner(usb_host& host, std::filesystem::path commands, std::filesystem::path answers)
    : host_(host), commands_(std::move(commands)), answers_(std::move(answers))
{
}

bool usb_tuner::out(const std::vector<uint8_t>& b) { return host_.bulk_out(info_.bulk_out, b, false) >= 0; }

bool usb_tuner::in(std::vector<uint8_t>& b, size_t max, sim_time within)
{
    b.clear();
    return host_.bulk_in(info_.bulk_in, b, max, within) >= 0;
}

// Gives -1 when nothing came in time or the block has the wrong length or signature. A status is
// returned unsigned in 64 bits, so a camera's 0xffffffff reads 4294967295 and is not mistaken for
// -1.
int64_t usb_tuner::ack()
{
    std::vector<uint8_t> a;
    if (!in(a, ACK_BYTES, ANSWER_WITHIN) || a.size() != ACK_BYTES || get32(a, 0) != ACK_SIGNATURE)
        return -1;
    return get32(a, 4);
}

std::string usb_tuner::reply()
{
    std::vector<uint8_t> r;
    if (!in(r, REPLY_BYTES, ANSWER_WITHIN) || r.size() != REPLY_BYTES || get32(r, 0) != REPLY_SIGNATURE)
        return "-";
    return get32(r, 4) == 0 ? "0" : "-1";
}

std::string usb_tuner::run_line(const std::string& line)
{
    std::istringstream words(line.substr(0, line.find('#')));
    std::string verb, code_w, arg_w, third, extra;
    words >> verb >> code_w >> arg_w >> third >> extra;
    uint32_t code = 0, arg = 0, size = 0;
    std::vector<uint8_t> data;
    // A fifth word lands in extra and spoils the line, as does a third word after "act". Each verb
    // checks the third word in its own way, so size is set only for "get" and data only for "set".
    const bool ok = number(code_w, code) && code <= 0xffff && number(arg_w, arg) && extra.empty() &&
                    ((verb == "get" && number(third, size) && size > 0 && size <= BLOCK_MAX) ||
                     (verb == "set" && hex_bytes(third, data, BLOCK_MAX) && !data.empty()) || (verb == "act" && third.empty()));
    if (!ok)
        return "bad line: " + line;
    char head[48];
    std::snprintf(head, sizeof head, "%s 0x%x %u: ", verb.c_str(), unsigned(code), unsigned(arg));
    const std::vector<uint32_t> sizes = verb == "get" ? std::vector<uint32_t>{size}
                                        : verb == "set" ? std::vector<uint32_t>{uint32_t(data.size())}
                                                        : std::vector<uint32_t>{};
    if (!out(command_block(code, arg, sizes)))
        return head + std::string("no command");
    const int64_t status = ack();
    std::string answer = std::string(head) + "ack " + std::to_string(status);
    // Any status but 0 ends the exchange here: sending or awaiting data the camera has not agreed
    // to would put both sides out of step.
    if (status != 0)
        return answer;
    std::vector<uint8_t> got;
    if (verb == "set" && !out(data))
        return answer + " no data";
    // The data block must be taken before the reply, since both arrive on the same bulk IN
    // endpoint in that order.
    if (verb == "get" && !in(got, size, ANSWER_WITHIN))
        return answer + " no data";
    answer += " reply " + reply();
    if (verb == "get")
        answer += " data " + hex_of(got);
    return answer;
}

int usb_tuner::run()
{
    // Endpoint 0 in info_ stands for a bulk endpoint that was not found; without both directions
    // no line could be run.
    if (host_.wait_connected(60000) < 0 || host_.enumerate(info_) < 0 || info_.bulk_in == 0 || info_.bulk_out == 0)
        return -1;
    return tool_words::run_command_file(
        commands_, answers_, [this] { return stop_.load(); }, [this] { return host_.connected(); },
        [this](const std::string& line) { return run_line(line); });
}

} // namespace sim
