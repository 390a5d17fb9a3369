// Bulk-out container reassembly of the still-image transport: the host's transfers become whole
// containers by the length in each container's header, however the host splits them. A data
// phase is kept up to the store's size; the rest of a larger one is drained and the container is
// marked, so that its operation is answered with an error instead of its data being cut or read
// as commands.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "src/usb/ptp_dataset.h"

inline constexpr uint32_t SIC_ERR_EMPTY = 0x08000501;
inline constexpr uint32_t SIC_ERR_TYPE = 0x08000510;
// Commands carry at most five parameters.
inline constexpr uint32_t SIC_COMMAND_MAX = SIC_HDR_BYTES + 5 * 4;

struct sic_container_t {
    sic_container_hdr_t hdr;
    std::span<const uint8_t> payload;  // what was kept of the bytes after the header
    bool overflow;                     // the payload was longer than the store
};

class sic_rx {
public:
    // store: where a container's payload is kept (the printer files' 1024 bytes and more).
    explicit sic_rx(std::span<uint8_t> store) : store_(store) {}
    // One bulk-out transfer. Calls done(container) for each container it completes and
    // error(code) for a transfer that cannot start one (the rest of that transfer is dropped).
    template <typename Done, typename Error>
    void feed(std::span<const uint8_t> bytes, Done done, Error error);
    // Forgets a container in progress (cancel, reset, detach).
    void reset() { in_ = false; }
    bool in_container() const { return in_; }

private:
    std::span<uint8_t> store_;
    bool in_ = false;
    sic_container_hdr_t hdr_{};
    uint32_t payload_ = 0;  // payload bytes seen
    uint32_t kept_ = 0;
};

template <typename Done, typename Error>
void sic_rx::feed(std::span<const uint8_t> bytes, Done done, Error error)
{
    while (!bytes.empty()) {
        if (!in_) {
            if (bytes.size() < SIC_HDR_BYTES) {
                error(SIC_ERR_EMPTY);
                return;
            }
            hdr_ = sic_hdr_get(bytes.data());
            if (hdr_.type < 1 || hdr_.type > 4 || hdr_.length < SIC_HDR_BYTES ||
                (hdr_.type == 1 && hdr_.length > SIC_COMMAND_MAX)) {
                error(SIC_ERR_TYPE);
                return;
            }
            bytes = bytes.subspan(SIC_HDR_BYTES);
            in_ = true;
            payload_ = kept_ = 0;
        }
        const uint32_t want = hdr_.length - SIC_HDR_BYTES - payload_;
        const uint32_t take = bytes.size() < want ? uint32_t(bytes.size()) : want;
        const uint32_t room = uint32_t(store_.size()) - kept_;
        const uint32_t keep = take < room ? take : room;
        std::copy_n(bytes.begin(), keep, store_.begin() + kept_);
        kept_ += keep;
        payload_ += take;
        bytes = bytes.subspan(take);
        if (payload_ == hdr_.length - SIC_HDR_BYTES) {
            in_ = false;
            done(sic_container_t{hdr_, store_.first(kept_), kept_ < payload_});
        }
    }
}
