// The request stubs of the file-system server: one per request code, each filling a frame and
// calling fsrpc_call. -1 when the request could not be carried (or whatever -1 means for the
// operation); else the operation's result. The opening stubs give nullptr for both.
#pragma once

#include <cstdint>

#include "sim/fat/pf_api.h"

PF_FILE* fsrpc_fopen(const char* path, const char* mode);
int fsrpc_fclose(PF_FILE* fp);
int fsrpc_fread(void* buf, int32_t size, int32_t count, PF_FILE* fp);
int fsrpc_fwrite(const void* buf, int32_t size, int32_t count, PF_FILE* fp);
int fsrpc_fseek(PF_FILE* fp, int32_t offset, int32_t origin);
int fsrpc_remove(const char* path);
int fsrpc_rename(const char* path, const char* new_name);
int fsrpc_mkdir(const char* path);
int fsrpc_rmdir(const char* path);
int fsrpc_chdir(const char* path);
int fsrpc_fstat(const char* path, PF_STAT* st);
int fsrpc_chmod(const char* path, int32_t attr);
int fsrpc_mount(char drive);
int fsrpc_drive_control(char drive, uintptr_t value);
int fsrpc_set_drive_mode(char drive, int32_t mode);
int fsrpc_feof(PF_FILE* fp);
int fsrpc_errnum();
int fsrpc_getdev(char drive, PF_DEV_INF* dev);
int fsrpc_setvol(char drive, const char* label);
int fsrpc_getvol(char drive, PF_VOLTAB* vol);
int fsrpc_chdmod(const char* path, int32_t attr);
int fsrpc_attach(PF_DRV_TBL** table);
int fsrpc_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta);
int fsrpc_findnext(PF_DTA* dta);
int fsrpc_setupfsi(char drive, int32_t mode);
int fsrpc_fsetclstlink(PF_FILE* fp, int32_t mode, PF_CLUSTER_LINK* link);
int fsrpc_sync(char drive, int32_t mode);
int fsrpc_fsync(PF_FILE* fp);
int fsrpc_chmod_found(PF_DTA* dta, int32_t attr, char drive);
int fsrpc_unmount(char drive, int32_t mode);
int fsrpc_combine(const char* path, const char* path2);
int fsrpc_detach(char drive);
int fsrpc_divide(const char* path, const char* new_path, int32_t offset);
int fsrpc_move(const char* path, const char* new_path);
int fsrpc_cinsert(const char* path, int32_t offset, int32_t size);
int fsrpc_cdelete(const char* path, int32_t offset, int32_t size);
int fsrpc_set_volcfg(char drive, const PF_VOL_CFG* cfg);
int fsrpc_get_volcfg(char drive, PF_VOL_CFG* cfg);
int fsrpc_cleandir(const char* dir, const char* pattern, int32_t flags, uint32_t* count);
int fsrpc_deltree(const char* path);
int fsrpc_fsetpos(PF_FILE* fp, const PF_FPOS_T* pos);
int fsrpc_chmoddir(const char* path, const char* pattern, int32_t attr, int32_t mask, uint32_t* count);
PF_FILE* fsrpc_fopen_w(const uint16_t* path, const uint16_t* mode);
int fsrpc_remove_w(const uint16_t* path);
int fsrpc_rename_w(const uint16_t* path, const uint16_t* new_name);
int fsrpc_mkdir_w(const uint16_t* path);
int fsrpc_rmdir_w(const uint16_t* path);
int fsrpc_chdir_w(const uint16_t* path);
int fsrpc_fstat_w(const uint16_t* path, PF_STAT* st);
int fsrpc_chmod_w(const uint16_t* path, int32_t attr);
int fsrpc_chdmod_w(const uint16_t* path, int32_t attr);
int fsrpc_findfirst_w(const uint16_t* pattern, int32_t attr_mask, PF_DTA* dta);
int fsrpc_findnext_w(PF_DTA* dta);
// Request 80: up to max entries of a search, each entry's search record in out, the dispatch
// stamp the request was carried out under and the end met (0: none): the count found, else the
// failing step's result.
int fsrpc_findnext_ahead(PF_DTA* dta, PF_DTA* out, int32_t max, uint32_t* stamp, int32_t* end);
int fsrpc_chmod_found_w(PF_DTA* dta, int32_t attr, char drive);
int fsrpc_combine_w(const uint16_t* path, const uint16_t* path2);
int fsrpc_divide_w(const uint16_t* path, const uint16_t* new_path, int32_t offset);
int fsrpc_move_w(const uint16_t* path, const uint16_t* new_path);
int fsrpc_cinsert_w(const uint16_t* path, int32_t offset, int32_t size);
int fsrpc_cdelete_w(const uint16_t* path, int32_t offset, int32_t size);
int fsrpc_cleandir_w(const uint16_t* dir, const uint16_t* pattern, int32_t flags, uint32_t* count);
int fsrpc_deltree_w(const uint16_t* path);
int fsrpc_chmoddir_w(const uint16_t* path, const uint16_t* pattern, int32_t attr, int32_t mask, uint32_t* count);
int fsrpc2_open(const char* path, const char* mode, PF_FILE** out);
int fsrpc2_close(PF_FILE* fp);
int fsrpc2_read(void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done);
int fsrpc2_write(const void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done);
int fsrpc2_seek(PF_FILE* fp, int32_t offset, int32_t origin);
int fsrpc2_remove(const char* path);
int fsrpc2_rename(const char* path, const char* new_name);
int fsrpc2_mkdir(const char* path);
int fsrpc2_rmdir(const char* path);
int fsrpc2_stat(const char* path, PF_STAT* st);
int fsrpc2_feof(PF_FILE* fp, int32_t* eof);
int fsrpc2_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta);
int fsrpc2_fsync(PF_FILE* fp);
int fsrpc2_chmod_found(PF_DTA* dta, int32_t attr, char drive);
int fsrpc2_opendir(const char* path, PF_DIR** out);
int fsrpc2_closedir(PF_DIR* dir);
int fsrpc2_readdir(PF_DIR* dir, PF_DIRENT* ent);
int fsrpc2_seekdir(PF_DIR* dir, int32_t pos);
int fsrpc2_truncate(PF_FILE* fp, int32_t length);
int fsrpc2_get_times(const char* path, PF_TIMES* t);
int fsrpc2_set_times(const char* path, const PF_TIMES* t);
int fsrpc_drive_info(uint16_t drive_id, PF_DRIVE_INFO* info);
int fsrpc_read_fat_entries(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got);
int fsrpc_find_free_clusters(uint16_t drive_id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run);
// A medium of a disk came (inserted 1) or went (0): the file system hears it in the server's task,
// between requests, never in the middle of one.
int fsrpc_media_event(PDM_DISK* disk, int inserted);
// The position, size and open-mode flags of an open file, read in the server (the handle's
// fields belong to the file system's task): 0, or -1 for a bad handle.
struct fsrpc_finfo_t {
    int64_t pos;
    int64_t size;
    int32_t mode;
};
int fsrpc_finfo(PF_FILE* fp, fsrpc_finfo_t* out);
