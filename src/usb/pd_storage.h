// Object storage access for the PTP responder: the print-file list turned into objects, file
// types from names, object information, object data and thumbnails, and the resolution of a
// printer's DPOF path (getFileID) to an object. Results are 0 or a storage code of pd_port.h.
#pragma once

#include <cstdint>

#include "src/usb/pd_file.h"
#include "src/usb/pd_object.h"

// DPS file type of a name (by its extension), 0 when none matches.
uint32_t pd_file_type_of(const char* name);
// PTP object format of a DPS file type (0x3800 for an unknown one).
uint16_t pd_ptp_format_of(uint32_t dps_type);

// The ObjectInfo fields of an object; strings are UTF-16 from the service memory.
struct pd_objinfo_t {
    uint32_t storage_id;
    uint16_t format;
    uint16_t protection;
    uint32_t compressed_size;
    uint16_t thumb_format;
    uint32_t thumb_size, thumb_width, thumb_height;
    uint32_t image_width, image_height, bit_depth;
    uint32_t parent;
    uint16_t assoc_type;
    uint32_t assoc_desc;
    uint32_t sequence;
    char16_t* filename;
    char16_t* capture_date;
    char16_t* modification_date;
    char16_t* keywords;
};

uint32_t pd_object_info(uint32_t handle, pd_objinfo_t* info);
void pd_objinfo_release(pd_objinfo_t* info);
uint32_t pd_object_size(uint32_t handle, uint32_t* size);
// A narrow copy of the object's file name (from the service memory).
uint32_t pd_object_file_name(uint32_t handle, char** name);

// Reading an object's data.
struct pd_reader_t {
    uint32_t handle;
    uint32_t size;
    pd_file_t* file;       // file objects
    const uint8_t* data;   // script objects
    // Where the file stands after the last read (PD_READER_NOWHERE when not known): a read that
    // goes on from there needs no seek, each a round trip to the file server.
    uint32_t at;
};
inline constexpr uint32_t PD_READER_NOWHERE = 0xffffffffu;
uint32_t pd_object_open(uint32_t handle, pd_reader_t* r);
// At most up to the object's end; *got the bytes read.
uint32_t pd_object_read(pd_reader_t* r, uint32_t offset, uint32_t length, uint8_t* buf, uint32_t* got);
uint32_t pd_object_close(pd_reader_t* r);

uint32_t pd_object_thumb_size(uint32_t handle, uint32_t* size);
uint32_t pd_object_thumb_read(uint32_t handle, uint32_t start, uint32_t* length, uint8_t* buf);

// A printer's filePath relative to the print-order file basePathID, to an object handle.
uint32_t pd_get_file_id(uint32_t base, const char* path, uint32_t* handle);

// Builds the object list from the registered print files.
uint32_t PD_BuildObjectList();
