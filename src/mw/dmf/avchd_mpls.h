// The MPLS play-list file ("MPLS0100") as the camera writes it: header, AppInfoPlayList, PlayList
// with its PlayItems, the optional "TAVO" name block, PlayListMark and ExtensionData with one
// "PLEX" block (metadata, mark extensions, maker data). Records that carry their parsed form are
// serialised from it (which is then released); the others are copied byte for byte from the
// previous version of the file, whose positions the model keeps. Every read and write is checked:
// a failed rewrite leaves the previous file as it was.
#pragma once

#include <cstdint>

#include "src/fio/ff.h"
#include "src/mw/dmf/avchd_plist.h"

inline constexpr uint32_t MPLS_HEADER_BYTES = 40;
inline constexpr uint32_t MPLS_APPINFO_BYTES = 18;
inline constexpr uint32_t MPLS_META_BYTES = 284;
inline constexpr int AVCHD_RANGE_PATH_UNITS = 64;

// The byte writers: 0, or -1 when the file took less.
int aplist_put_u8(ff_file_t* f, uint32_t v);
int aplist_put_be16(ff_file_t* f, uint32_t v);
int aplist_put_be32(ff_file_t* f, uint32_t v);
int aplist_put_bytes(ff_file_t* f, const void* p, uint32_t n);

// Stream records into buffers: the bytes written (10, 6, the table's length + 2); an attribute of
// another coding type answers 0 after its two bytes.
int aplist_write_entry(const avchdu_stream_entry_t* e, uint8_t* buf);
int aplist_write_attribute(const avchdu_stream_attr_t* a, uint8_t* buf);
int aplist_write_stn(const avchd_stn_t* stn, uint8_t* buf, uint32_t cap);

// The current play list of the table written to path (through path + "tmp" when a previous
// version exists): 0 or -1.
int aplist_write_mpls(avchd_plist_tbl_t* t, const char16_t* path);
// With the name block after the PlayList (the database's own writer). Mode 1 writes every play
// item by itself; another mode (an append) copies the unchanged items before the last in one run
// when they lie one after the other in the previous file, and item by item otherwise.
int aplist_write_mpls_named(avchd_plist_tbl_t* t, const char16_t* path, int mode = 1);
