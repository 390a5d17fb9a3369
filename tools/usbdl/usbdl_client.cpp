// The download tool's client of the USB host socket.
#include "tools/usbdl/usbdl_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>

#include "sim/world/fd_io.h"

namespace usbdl {

using sim::read_all;
using sim::write_all;

namespace {

constexpr uint8_t OP_WAIT = 1, OP_ENUMERATE = 2, OP_BULK_OUT = 3, OP_BULK_IN = 4;

void put32(std::vector<uint8_t>& v, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        v.push_back(uint8_t(w >> (8 * i)));
}
uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }


} // namespace

client::~client()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool client::call(uint8_t op, uint8_t ep, const std::vector<uint8_t>& out, uint32_t len, std::vector<uint8_t>& in)
{
    std::vector<uint8_t> req = {op, ep, 0, 0};
    put32(req, len);
    req.insert(req.end(), out.begin(), out.end());
    uint8_t head[8];
    if (!write_all(fd_, req.data(), req.size()) || !read_all(fd_, head, 8))
        return false;
    const uint32_t n = get32(head + 4);
    if (n > (64u << 20))
        return false;
    in.resize(n);
    if (n && !read_all(fd_, in.data(), n))
        return false;
    return int32_t(get32(head)) >= 0;
}

bool client::open(const std::string& path, int wait_ms, std::string& error)
{
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        error = "socket path too long";
        return false;
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::vector<uint8_t> in;
    if (!call(OP_WAIT, 0, {}, uint32_t(wait_ms), in)) {
        error = "no device on the camera's USB port";
        return false;
    }
    if (!call(OP_ENUMERATE, 0, {}, 0, in) || in.size() < 2 || !in[0] || !in[1]) {
        error = "the device did not enumerate";
        return false;
    }
    bulk_out_ = in[0];
    bulk_in_ = in[1];
    return true;
}

bool client::command(uint32_t cmd, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5)
{
    std::vector<uint8_t> block;
    for (uint32_t w : {CMD_MAGIC, cmd, p2, p3, p4, p5})
        put32(block, w);
    return send(block);
}

bool client::send(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> in;
    return call(OP_BULK_OUT, bulk_out_, data, uint32_t(data.size()), in);
}

bool client::receive(std::vector<uint8_t>& data, uint32_t max) { return call(OP_BULK_IN, bulk_in_, {}, max, data); }

bool client::response(std::array<uint32_t, 4>& words)
{
    std::vector<uint8_t> r;
    if (!receive(r, 16) || r.size() != 16)
        return false;
    for (int i = 0; i < 4; ++i)
        words[size_t(i)] = get32(r.data() + 4 * i);
    return words[0] == RSP_MAGIC;
}

int download(client& c, const std::vector<uint8_t>& image, uint32_t address, bool host_driven, bool exec)
{
    std::array<uint32_t, 4> rsp{};
    if (host_driven && (!c.command(0, 0x02, address) || !c.response(rsp)))
        return -1;
    const uint32_t crc = uint32_t(crc32(0, image.data(), uInt(image.size())));
    if (!c.command(1, crc) || !c.send(image) || !c.response(rsp))
        return -1;
    const int status = int(rsp[1]);
    if (host_driven) {
        std::array<uint32_t, 4> end{};
        // Leave the mode (and jump to the image when asked and it arrived whole).
        const uint32_t flags = 0x11 | (exec && status == 0 ? 0x04 : 0);
        if (!c.command(0, flags, 0, address) || !c.response(end))
            return -1;
    }
    return status;
}

} // namespace usbdl
