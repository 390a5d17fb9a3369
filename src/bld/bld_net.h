// The bootloader's network: the Ethernet MAC driver, a minimal IPv4 stack (ARP, IPv4 without
// fragments, ICMP echo, one UDP endpoint) polled by the command line and fed by the Ethernet
// receive interrupt, and the TFTP read that the network boot runs on it.
#pragma once

#include <cstdint>

// Where the driver and network contexts lie: in the bootloader's data area, inside the DRAM
// window, because the DMA engine reads and writes the rings and buffers in place.
inline constexpr uint32_t BLD_NET_AREA = 0xc00c0000;
inline constexpr uint32_t BLD_NET_AREA_SIZE = 0x10000;
inline constexpr int BLD_NET_NO_DRIVER = -999;
inline constexpr uint32_t BLD_ETH_BUF_SIZE = 1516;
inline constexpr uint32_t BLD_ETH_RX_SIZE = 1500; // what the receive descriptors offer the engine

// ---- Ethernet MAC driver ------------------------------------------------------------------------
inline constexpr int BLD_ETH_TX_COUNT = 4;
inline constexpr int BLD_ETH_RX_COUNT = 16;
inline constexpr uint32_t BLD_ETH_DESC_SIZE = 16;

struct bld_eth_ctx_t {
    uint8_t tx_desc[BLD_ETH_TX_COUNT][BLD_ETH_DESC_SIZE]; // hardware descriptors, little-endian words
    uint8_t rx_desc[BLD_ETH_RX_COUNT][BLD_ETH_DESC_SIZE];
    int32_t tx_index;
    int32_t rx_index;
    uint8_t tx_buf[BLD_ETH_TX_COUNT][BLD_ETH_BUF_SIZE];
    uint8_t rx_buf[BLD_ETH_RX_COUNT][BLD_ETH_BUF_SIZE];
    // Events of the receive interrupt: frame received, transmit done, receive buffer
    // unavailable, overflow / receive stopped / early receive, transmit buffer unavailable,
    // underflow / jabber / receive timeout / early transmit, fatal bus error.
    uint32_t counters[7];
    uint8_t* (*tx_buffer)(bld_eth_ctx_t* ctx);
    int (*send)(bld_eth_ctx_t* ctx, uint32_t len);
    int (*link_ok)();
    int (*dma_reset)();
    void* owner;
};

void bld_eth_init(void* owner, bld_eth_ctx_t* ctx, const uint8_t mac[6]);
uint8_t* bld_eth_tx_buffer(bld_eth_ctx_t* ctx);
int bld_eth_send(bld_eth_ctx_t* ctx, uint32_t len);
int bld_eth_link_ok();
int bld_eth_dma_reset();
// The driver's single instance, for the receive interrupt; nullptr before the initialisation.
bld_eth_ctx_t* bld_eth_instance();
void bld_eth_forget(); // a new start of the bootloader (host only: the data area is cleared)

// ---- Network stack --------------------------------------------------------------------------
struct bld_net_t;
using bld_net_handler = int (*)(bld_net_t* net, const uint8_t* frame, uint32_t len);

struct bld_arp_entry_t {
    uint32_t ip; // network byte order as stored; 0 = empty
    uint8_t mac[6];
};

struct bld_net_t {
    uint8_t mac[6];
    uint32_t ip, mask, gw;
    uint16_t ip_id;
    bld_arp_entry_t arp[3]; // gateway, ping target, UDP server
    uint32_t ping_ip;
    uint16_t ping_seq;
    volatile uint8_t ping_reply;
    uint32_t udp_server;
    uint16_t udp_port;
    uint8_t udp_buf[1502];
    uint32_t udp_len;
    uint16_t udp_from;
    volatile uint8_t udp_ready;
    uint8_t* direct_buf;
    uint32_t direct_max;
    uint32_t direct_len;
    uint16_t direct_from;
    volatile uint8_t direct_pending;
    bld_net_handler arp_handler;
    bld_net_handler ip_handler;
};

// The block the driver's owner points at: the driver context, then the network context.
struct bld_net_block_t {
    bld_eth_ctx_t eth;
    bld_net_t net;
};
static_assert(sizeof(bld_net_block_t) <= BLD_NET_AREA_SIZE);

int bld_net_init();
void bld_net_shutdown();
int bld_net_wait_link(uint32_t timeout_ms);
int bld_net_ping(uint32_t ip, uint32_t timeout_ms);
int bld_udp_open(uint32_t server, uint16_t port);
void bld_udp_close();
int bld_udp_send(uint16_t port, const uint8_t* data, uint32_t len);
int bld_udp_recv(uint16_t* from, uint8_t* buf, uint32_t max, uint32_t timeout_ms);
int bld_parse_mac(const char* text, uint8_t mac[6]);
int bld_parse_ipv4(const char* text, uint8_t ip[4]);
uint16_t bld_htons(uint16_t v);
uint32_t bld_htonl(uint32_t v);
inline uint16_t bld_ntohs(uint16_t v) { return bld_htons(v); }
inline uint32_t bld_ntohl(uint32_t v) { return bld_htonl(v); }

// The Ethernet receive interrupt (line 27).
void bld_eth_rx_isr();
// Handlers, reachable for tests.
int bld_arp_handler(bld_net_t* net, const uint8_t* frame, uint32_t len);
int bld_ip_handler(bld_net_t* net, const uint8_t* frame, uint32_t len);
bld_net_block_t* bld_net_block();
// Frames the receive interrupt refused because their length does not fit the receive buffer.
uint32_t bld_net_rx_dropped();

// ---- TFTP and the network boot ---------------------------------------------------------------
// Reads file from the server into dst, refusing a file longer than max bytes. The byte count, or
// -1 on a failed transfer, -2 when the server reports an error, -3 when the file exceeds max.
int bld_tftp_read(uint32_t server, const char* file, uint32_t dst, uint32_t max);
int bld_netboot(const char* cmdline);
// Fetches a firmware file by TFTP (at most what the partitions can take) and programs it with the
// flash programmer's in-memory flow; that flow's result, or the network's refusal.
int bld_netboot_firmware(const char* file);
int bld_cmd_netboot(int argc, char** argv);
int bld_cmd_ping(int argc, char** argv);
int bld_show_netboot();
