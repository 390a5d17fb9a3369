// The PictBridge object manager: the PTP view of the camera while a printer is connected. One
// storage, the picture files chosen for printing, the directories that hold them (associations)
// and the DPS script files that live only in memory, each under a 32-bit object handle; and the
// small keyed-list, path and string routines the PictBridge stack shares.
//
// Results are 0 or a storage code of pd_port.h.
#pragma once

#include <cstdint>

#include "src/usb/pd_port.h"

// Keyed list: nodes {previous, next, key, value}, taken from the service memory.
struct pd_list_node_t {
    pd_list_node_t* prev;
    pd_list_node_t* next;
    uint32_t key;
    void* value;
};
struct pd_list_t {
    pd_list_node_t* head;
    pd_list_node_t* tail;
    uint32_t count;
};

void pd_list_init(pd_list_t* l);
uint32_t pd_list_push_front(pd_list_t* l, uint32_t key, void* value);
uint32_t pd_list_push_back(pd_list_t* l, uint32_t key, void* value);
pd_list_node_t* pd_list_find(const pd_list_t* l, uint32_t key);
// The value's first word is an 8-bit string (or a UTF-16 one).
pd_list_node_t* pd_list_find_str(const pd_list_t* l, const char* s);
pd_list_node_t* pd_list_find_wstr(const pd_list_t* l, const char16_t* s);
// Unlinks and releases the node; the value stays the caller's.
void pd_list_unlink(pd_list_t* l, pd_list_node_t* n);

inline constexpr uint8_t PD_KIND_FILE = 1;
inline constexpr uint8_t PD_KIND_SCRIPT = 2;
inline constexpr uint8_t PD_OBJ_REMOVED = 0x01;
inline constexpr uint32_t PD_TYPE_JPEG = 0x53010000;
inline constexpr uint32_t PD_TYPE_SCRIPT = 0x53130000;
inline constexpr uint32_t PD_STORAGE_ID = 0x00010001;
inline constexpr uint32_t PD_ALL_STORAGES = 0xFFFFFFFF;

struct pd_object_t {
    char* path;         // owned; null for script objects
    char16_t* name;     // owned UTF-16 file name; script objects only
    uint32_t handle;
    uint16_t value;
    uint8_t kind;       // PD_KIND_FILE or PD_KIND_SCRIPT
    uint8_t flags;      // PD_OBJ_REMOVED
    uint32_t type;      // DPS file type
    uint32_t size;      // bytes; 0 for a file whose size is not yet asked
    char* text[4];      // optional copies of the image information's texts
    uint8_t* data;      // script objects: the bytes (owned)
};

// What the object list builder hands over for one file.
struct pd_image_info_t {
    const void* path;   // narrow, or UTF-16 with wide paths
    uint16_t value;     // 1
    uint32_t type;
    const char* text[4];
};

struct pd_storage_info_t {
    uint16_t storage_type;
    uint16_t filesystem_type;
    uint16_t access;
    uint64_t max_capacity;
    uint64_t free_bytes;
    uint32_t free_images;
    const char* description;
    const char* volume_label;
};

// Handle spaces: 0 files, 1 objects written by the printer and scripts, 2 associations.
uint32_t pd_new_handle(uint32_t space, uint32_t* handle);
// Sets a space's counter (diagnostics and tests).
void pd_handle_seed(uint32_t space, uint32_t counter);

// The registries and counters, and the object lock, with the service's start and end.
uint32_t pd_object_start();
void pd_object_end();
// Registers storage 0x00010001 whose root is the drive of first_path ("D:\" when none).
uint32_t pd_storage_init(const char* first_path);
void pd_storage_term();

uint32_t PD_AddImageInfo(pd_image_info_t* info);
uint32_t pd_object_store_script(uint32_t* handle, uint32_t length, uint8_t* bytes, const char* name);
uint32_t pd_object_new_host_handle(uint32_t* handle);
uint32_t pd_object_remove_script(uint32_t handle);
void pd_object_remove_scripts();
uint32_t pd_object_mark_removed(const char* path, uint8_t kind);
void pd_object_purge_removed();
// kinds: 1 files, 2 scripts, 3 both.
void pd_object_remove_all(uint32_t kinds);
uint32_t pd_object_count_files();

// The record of a handle, null when none. The record stays valid until the object is removed,
// which only the tasks that own the list do.
pd_object_t* pd_object_find(uint32_t handle);
uint32_t pd_object_handle_of(const char* path);
const uint8_t* pd_object_script_data(uint32_t handle);
// Adds a file object for path (kind 1, of the given DPS type), copying texts from like when
// given; its handle in *handle.
uint32_t pd_object_add_file(const char* path, uint32_t type, const pd_object_t* like, uint32_t* handle);

// Storage ID of an object (0 for scripts) and the association of its directory (0 when none is
// registered; with create a new one is registered).
uint32_t pd_object_storage(const pd_object_t* o);
uint32_t pd_object_parent(const pd_object_t* o, bool create);

// Enumeration: objects of storage (0xFFFFFFFF all), format (0 any, 0xFFFF every file object) and
// parent (0 or 0xFFFFFFFF any), in list order; at most *count handles into handles (null: count
// only); *count becomes the number found.
uint32_t pd_object_enum(uint32_t storage, uint32_t format, uint32_t parent, uint32_t* handles, uint32_t* count);

uint32_t pd_storage_ids(uint32_t* count, uint32_t* ids);
uint32_t pd_storage_info(uint32_t id, pd_storage_info_t* info);

uint32_t pd_assoc_add(const char* path, uint32_t* handle);
const char* pd_assoc_find(uint32_t handle);
uint32_t pd_assoc_handle_of(const char* path);
uint32_t pd_assoc_remove(uint32_t handle);

// Paths and strings (new strings from the service memory, released with pd_mem_rel).
uint32_t pd_path_name_length(const char* path);
void pd_path_name(const char* path, char* out);
uint32_t pd_path_dir_length(const char* path);
uint32_t pd_path_dir(const char* path, char** out);
uint32_t pd_path_first(const char* path, char** out);
uint32_t pd_path_join(char** out, const char* drive, const char* dir, const char* name, const char* ext);
void pd_wide_to_narrow(const char16_t* in, char* out);
void pd_narrow_to_wide(const char* in, char16_t* out);
uint32_t pd_wide_dup(char16_t** out, const char* s);
uint32_t pd_str_dup(char** out, const char* s);
uint32_t pd_root_path(char** out);
uint32_t pd_wide_len(const char16_t* s);
