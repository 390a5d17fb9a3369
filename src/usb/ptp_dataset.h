// PTP datasets and the still-image container header: the DeviceInfo, StorageInfo and ObjectInfo
// datasets the responder writes, the ObjectInfo a printer sends with SendObjectInfo, and handle
// arrays. Little-endian integers; strings as a u8 count (terminator included) and UTF-16.
#pragma once

#include <cstdint>
#include <span>

#include "src/usb/pd_object.h"
#include "src/usb/pd_storage.h"

inline constexpr uint32_t PTP_DATASET_MAX = 2048;
inline constexpr uint32_t PTP_ERR_NO_MEMORY = 0x10100002;
inline constexpr uint32_t PTP_ERR_DATASET_SIZE = 0x1000040A;
inline constexpr uint32_t PTP_ERR_PARSE = 0x10000003;
inline constexpr uint32_t PTP_OBJINFO_FIXED = 52;

// The container header of the still-image class (12 bytes on the wire).
inline constexpr uint32_t SIC_HDR_BYTES = 12;
struct sic_container_hdr_t {
    uint32_t length;
    uint16_t type;  // 1 Command, 2 Data, 3 Response, 4 Event
    uint16_t code;
    uint32_t transaction;
};
void sic_hdr_put(const sic_container_hdr_t& h, uint8_t* out);
sic_container_hdr_t sic_hdr_get(const uint8_t* in);

// The camera's identity and lists for GetDeviceInfo.
struct ptp_device_info_t {
    uint16_t standard_version;
    uint32_t vendor_ext_id;
    uint16_t vendor_ext_version;
    const char* vendor_ext_desc;
    uint16_t functional_mode;
    std::span<const uint16_t> operations;
    std::span<const uint16_t> events;
    std::span<const uint16_t> image_formats;
    const char* manufacturer;
    const char* model;
    const char* device_version;
    const char* serial;
};
const ptp_device_info_t& ptp_device_info();

// Writers: the dataset into out (at most out.size() bytes); its length in *len. A dataset over
// PTP_DATASET_MAX (or over the room given) gives PTP_ERR_DATASET_SIZE.
uint32_t ptp_write_device_info(const ptp_device_info_t& d, std::span<uint8_t> out, uint32_t* len);
uint32_t ptp_write_storage_info(const pd_storage_info_t& s, std::span<uint8_t> out, uint32_t* len);
uint32_t ptp_write_object_info(const pd_objinfo_t& o, std::span<uint8_t> out, uint32_t* len);
uint32_t ptp_write_u32_array(std::span<const uint32_t> a, std::span<uint8_t> out, uint32_t* len);

// A received ObjectInfo dataset into o (strings from the service memory, released with
// pd_objinfo_release). Fewer than the 52 fixed bytes give PTP_ERR_PARSE.
uint32_t ptp_parse_object_info(std::span<const uint8_t> in, pd_objinfo_t* o);
