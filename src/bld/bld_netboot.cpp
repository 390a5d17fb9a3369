// The network boot: TFTP reads (RFC 1350, "octet" mode) of the DSP, ramdisk and RTOS files named
// in the partition table's device block, then the jump into the RTOS; a firmware file fetched the
// same way and programmed into flash ("netboot firmware FILE"); and the "netboot", "ping" and
// "show netboot" commands.
#include <cstring>

#include "src/bld/bld.h"
#include "src/bld/bld_internal.h"
#include "src/bld/bld_net.h"
#include "src/fio/fwfmt/fw_format.h"
#include "src/prog/memfwprog.h"
#include "src/prog/prog_part.h"
#include "src/prog/prog_plat.h"
#include "sim/soc/regs.h"

using namespace fwfmt;

namespace {

enum : uint16_t { TFTP_RRQ = 1, TFTP_DATA = 3, TFTP_ACK = 4, TFTP_ERROR = 5 };
constexpr uint16_t TFTP_PORT = 69;
constexpr uint32_t TFTP_BLOCK = 512, TFTP_PACKET = 1500, TFTP_WAIT_MS = 2000;
constexpr int TFTP_TRIES = 3;
// Copies of blocks already acknowledged: each is acknowledged again, but a peer that sends
// nothing else cannot keep the read going for ever.
constexpr int TFTP_MAX_REPEATS = 16;
constexpr uint32_t FILE_NAME_MAX = 32;

void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

void send_ack(uint16_t port, uint16_t block)
{
    uint8_t ack[4];
    put_be16(ack, TFTP_ACK);
    put_be16(ack + 2, block);
    bld_udp_send(port, ack, sizeof ack);
}

void send_error(uint16_t port, uint16_t code, const char* text)
{
    uint8_t pkt[64];
    put_be16(pkt, TFTP_ERROR);
    put_be16(pkt + 2, code);
    const uint32_t n = bld_strlen(text);
    std::memcpy(pkt + 4, text, n + 1);
    bld_udp_send(port, pkt, 4 + n + 1);
}

void puts_(const char* s) { uart_puts_prog(s); }

void put_ip(uint32_t ip)
{
    for (int i = 0; i < 4; ++i) {
        if (i)
            puts_(".");
        uart_put_dec_prog((ip >> (8 * i)) & 0xff);
    }
}

void put_text(const uint8_t* field, uint32_t size)
{
    for (uint32_t i = 0; i < size && field[i]; ++i)
        uart_putc_prog(char(field[i]));
}

} // namespace

int bld_tftp_read(uint32_t server, const char* file, uint32_t dst, uint32_t max)
{
    const int open = bld_udp_open(server, 0);
    if (open < 0)
        return open == BLD_NET_NO_DRIVER ? open : -1;
    uint8_t req[4 + FILE_NAME_MAX + 8];
    put_be16(req, TFTP_RRQ);
    uint32_t n = 2;
    for (uint32_t i = 0; i < FILE_NAME_MAX && file[i]; ++i)
        req[n++] = uint8_t(file[i]);
    req[n++] = 0;
    std::memcpy(req + n, "octet", 6);
    n += 6;
    bld_udp_send(TFTP_PORT, req, n);

    uint8_t pkt[TFTP_PACKET];
    uint16_t expected = 1, server_port = 0;
    bool have_port = false;
    uint32_t total = 0, blocks = 0;
    int result = -1;
    for (;;) {
        int tries = 0, repeats = 0, got = -1;
        uint16_t from = 0;
        bool accepted = false;
        while (tries < TFTP_TRIES) {
            got = bld_udp_recv(&from, pkt, sizeof pkt, TFTP_WAIT_MS);
            if (got < 0) {
                ++tries;
                continue;
            }
            if (have_port && from != server_port)
                continue; // another transfer's packet: not ours to answer
            if (got >= 4 && be16(pkt) == TFTP_ERROR) {
                bld_udp_close();
                return -2;
            }
            if (got >= 4 && be16(pkt) == TFTP_DATA && be16(pkt + 2) == expected) {
                accepted = true;
                break;
            }
            if (got >= 4 && be16(pkt) == TFTP_DATA && have_port && be16(pkt + 2) == uint16_t(expected - 1) &&
                ++repeats <= TFTP_MAX_REPEATS) {
                // Our acknowledgement was lost or the block came twice: say so again, or the
                // server keeps resending it.
                send_ack(from, uint16_t(expected - 1));
                continue;
            }
            ++tries;
        }
        if (!accepted) {
            result = got == 0 ? int(total) : -1;
            break;
        }
        server_port = from;
        have_port = true;
        const uint32_t payload = uint32_t(got) - 4;
        if (payload > max - total) {
            send_error(from, 3, "file too large");
            result = -3;
            break;
        }
        send_ack(from, expected);
        std::memcpy(dram_virt(dst + total), pkt + 4, payload);
        total += payload;
        if (++blocks % 50 == 0)
            puts_(".");
        if (payload < TFTP_BLOCK) {
            result = int(total);
            break;
        }
        ++expected;
    }
    bld_udp_close();
    return result;
}

namespace {

// Where a fetched firmware file lands before it is programmed, as for the other downloads of a
// firmware file.
constexpr uint32_t NETBOOT_FIRMWARE_AT = 0xc0100000;
// The largest firmware file whose every image the programming can take: the header's page, then
// each partition's longest image on its 2048-byte boundary (a bootstrap image is its header and
// one page). Anything longer is refused before a byte of it lands.
constexpr uint32_t FW_ALIGN = 2048;
constexpr uint32_t fw_aligned(uint32_t n) { return (n + FW_ALIGN - 1) / FW_ALIGN * FW_ALIGN; }
constexpr uint32_t NETBOOT_FIRMWARE_MAX = fw_aligned(fw_header_t::SIZE) +
                                          fw_aligned(image_header_t::SIZE + 2048) + fw_aligned(0x40000) +
                                          fw_aligned(0x500000) + fw_aligned(0xa00000) + fw_aligned(0x200000);
static_assert(NETBOOT_FIRMWARE_MAX <= BLD_IMAGE_HIGH - NETBOOT_FIRMWARE_AT);

// The network's part of a boot or a fetch: the table's parameters checked, the stack started on
// them, the link awaited. 0 with the server's address, or the refusal's result.
int netboot_start(uint8_t* t, uint32_t& server)
{
    if (fwprog_get_ptb_prog(t) < 0) {
        puts_("PTB load error!\r\n");
        return -1;
    }
    bool mac_zero = true;
    for (int i = 0; i < 6; ++i)
        mac_zero = mac_zero && !t[ptb_t::ETH_MAC + i];
    if (mac_zero) {
        puts_("netboot parameter 'eth_mac' is invalid!\r\n");
        return -2;
    }
    if (!get32(t + ptb_t::LAN_IP)) {
        puts_("netboot parameter 'lan_ip' is invalid!\r\n");
        return -3;
    }
    if (!get32(t + ptb_t::LAN_MASK)) {
        puts_("netboot parameter 'lan_mask' is invalid!\r\n");
        return -4;
    }
    server = get32(t + ptb_t::TFTPD);
    if (!server) {
        puts_("netboot parameter 'tftpd' is invalid!\r\n");
        return -5;
    }
    // The stack takes its addresses from the table as it stands now ("setenv" may have changed
    // them since the start).
    bld_net_init();
    if (bld_net_wait_link(2000) != 0) {
        puts_("link down ...\r\n");
        return -6;
    }
    return 0;
}

} // namespace

int bld_netboot(const char* cmdline)
{
    uint8_t* t = bld_ptb();
    uint32_t server = 0;
    if (const int rc = netboot_start(t, server))
        return rc;

    struct file_t {
        const char* say;
        const char* name;
        uint32_t addr_at, file_at, comp_at;
    };
    static constexpr file_t files[] = {
        {"downloading dsp ...", "dsp", ptb_t::DSP_ADDR, ptb_t::DSP_FILE, ptb_t::DSP_COMP},
        {"downloading ramdisk ...", "rmd", ptb_t::RMD_ADDR, ptb_t::RMD_FILE, ptb_t::RMD_COMP},
        {"downloading rtos ...", "rtos", ptb_t::PRI_ADDR, ptb_t::PRI_FILE, ptb_t::PRI_COMP},
    };
    int result = -1;
    uint32_t got_len[3] = {0, 0, 0};
    bool got[3] = {false, false, false};
    for (int k = 0; k < 3; ++k) {
        const file_t& f = files[k];
        const uint32_t addr = get32(t + f.addr_at);
        char name[FILE_NAME_MAX + 1];
        std::memcpy(name, t + f.file_at, FILE_NAME_MAX);
        name[FILE_NAME_MAX] = 0;
        if (addr < 0xc0000000u || addr > 0xcfffffffu || !name[0])
            continue;
        puts_(f.say);
        const bool comp = t[f.comp_at] != 0;
        // The file may fill its area and no more: the image range above the address, or the
        // staging area for a compressed file.
        if (!bld_image_range_ok(addr, 1)) {
            puts_(" address out of range!\r\n");
            result = -1;
            continue;
        }
        const uint32_t dst = comp ? BLD_STAGING : addr;
        const uint32_t max = comp ? BLD_STAGING_SIZE : BLD_IMAGE_HIGH - addr;
        const int n = bld_tftp_read(server, name, dst, max);
        if (n < 0) {
            if (n == -3)
                puts_(" file larger than its area");
            puts_(" failed!\r\n");
            result = n;
            continue;
        }
        puts_(" got ");
        uart_put_dec_prog(uint32_t(n));
        puts_(" bytes\r\n");
        got_len[k] = uint32_t(n);
        result = n;
        if (comp) {
            const int out = gunzip_image(f.name, BLD_STAGING, BLD_STAGING + uint32_t(n), addr, BLD_IMAGE_HIGH);
            if (bld_left())
                return -1;
            got_len[k] = uint32_t(out);
        }
        got[k] = true;
    }
    bld_udp_close();
    if (got[2]) {
        bld_net_shutdown();
        const uint32_t rmd = got[1] ? get32(t + ptb_t::RMD_ADDR) : 0;
        bld_setup_atags(cmdline, BLD_MEM_SIZE, rmd, got[1] ? got_len[1] : 0);
        bld_jump(get32(t + ptb_t::PRI_ADDR));
        return 0;
    }
    return result;
}

int bld_netboot_firmware(const char* file)
{
    if (bld_strlen(file) > FILE_NAME_MAX) {
        puts_("file name too long!\r\n");
        return -7;
    }
    uint32_t server = 0;
    if (const int rc = netboot_start(bld_ptb(), server))
        return rc;
    puts_("downloading firmware ...");
    const int n = bld_tftp_read(server, file, NETBOOT_FIRMWARE_AT, NETBOOT_FIRMWARE_MAX);
    bld_udp_close();
    if (n < 0) {
        if (n == -3)
            puts_(" file larger than its area");
        puts_(" failed!\r\n");
        return n;
    }
    puts_(" got ");
    uart_put_dec_prog(uint32_t(n));
    puts_(" bytes\r\n");
    // Only a firmware file goes on to the programming: anything else would be taken for one
    // whose images are all absent, and "programmed" without a word.
    const uint8_t* image = static_cast<const uint8_t*>(dram_virt(NETBOOT_FIRMWARE_AT));
    if (uint32_t(n) < fw_header_t::SIZE || fw_header_t::from(image).magic() != FW_MAGIC) {
        puts_("not a firmware file!\r\n");
        return -8;
    }
    return fwprog_from_memory_prog(image, uint32_t(n));
}

int bld_cmd_netboot(int argc, char** argv)
{
    if (argc >= 2 && !bld_strcmp(argv[1], "firmware")) {
        if (argc != 3) {
            puts_("Type 'help netboot' for help\r\n");
            return -1;
        }
        return bld_netboot_firmware(argv[2]);
    }
    char cmdline[ptb_t::CMDLINE_SIZE];
    if (argc < 2) {
        uint8_t* t = bld_ptb();
        if (fwprog_get_ptb_prog(t) < 0) {
            puts_("PTB load error!\r\n");
            return -1;
        }
        std::memcpy(cmdline, t + ptb_t::CMDLINE, sizeof cmdline);
        cmdline[sizeof cmdline - 1] = 0;
        const int r = bld_netboot(cmdline);
        if (r < 0)
            puts_("failed! ...\r\n");
        return r;
    }
    bld_join_words(cmdline, 64, argc - 1, argv + 1);
    return bld_netboot(cmdline);
}

int bld_cmd_ping(int argc, char** argv)
{
    if (argc != 2) {
        puts_("Type 'help ping' for help\r\n");
        return -1;
    }
    uint8_t ip[4];
    if (bld_parse_ipv4(argv[1], ip) != 0) {
        puts_("IP addr error!\r\n");
        return -2;
    }
    const int r = bld_net_ping(get32(ip), 5000);
    puts_(r == 0 ? "alive!\r\n" : "no echo reply! ...\r\n");
    return r;
}

int bld_show_netboot()
{
    uint8_t* t = bld_ptb();
    fwprog_get_ptb_prog(t);
    puts_("eth_mac: ");
    for (int i = 0; i < 6; ++i) {
        if (i)
            puts_(":");
        uart_put_hex8_prog(t[ptb_t::ETH_MAC + i]);
    }
    const struct {
        const char* label;
        uint32_t at;
    } ips[] = {{"\r\nlan_ip: ", ptb_t::LAN_IP}, {"\r\nlan_mask: ", ptb_t::LAN_MASK},
               {"\r\nlan_gw: ", ptb_t::LAN_GW}, {"\r\ntftpd: ", ptb_t::TFTPD}};
    for (const auto& x : ips) {
        puts_(x.label);
        put_ip(get32(t + x.at));
    }
    const struct {
        const char* prefix;
        uint32_t addr, file, comp;
    } imgs[] = {{"pri", ptb_t::PRI_ADDR, ptb_t::PRI_FILE, ptb_t::PRI_COMP},
                {"rmd", ptb_t::RMD_ADDR, ptb_t::RMD_FILE, ptb_t::RMD_COMP},
                {"dsp", ptb_t::DSP_ADDR, ptb_t::DSP_FILE, ptb_t::DSP_COMP}};
    for (const auto& x : imgs) {
        puts_("\r\n");
        puts_(x.prefix);
        puts_("_addr: 0x");
        uart_put_hex_prog(get32(t + x.addr));
        puts_("\r\n");
        puts_(x.prefix);
        puts_("_file: ");
        put_text(t + x.file, FILE_NAME_MAX);
        puts_("\r\n");
        puts_(x.prefix);
        puts_("_comp: ");
        uart_put_dec_prog(t[x.comp]);
    }
    puts_("\r\n");
    return 0;
}
