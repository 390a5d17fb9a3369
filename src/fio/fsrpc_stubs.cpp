// The request stubs of the file-system server (generated shape: one frame each).
#include "src/fio/fsrpc_stubs.h"

#include "src/fio/fsrpc.h"

namespace {

template <typename T>
uintptr_t w(T* p) { return reinterpret_cast<uintptr_t>(p); }
uintptr_t w(uintptr_t v) { return v; }

intptr_t send(fsrpc_req_t& r) { return fsrpc_call(&r) == -1 ? -1 : r.result; }

} // namespace

PF_FILE* fsrpc_fopen(const char* path, const char* mode)
{
    fsrpc_req_t r{};
    r.code = 1;
    r.ref0 = w(path);
    r.ref1 = w(mode);
    return fsrpc_call(&r) == -1 ? nullptr : reinterpret_cast<PF_FILE*>(r.result);
}

int fsrpc_fclose(PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 2;
    r.ref0 = w(fp);
    return int(send(r));
}

int fsrpc_fread(void* buf, int32_t size, int32_t count, PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 3;
    r.ref0 = w(buf);
    r.num0 = int32_t(size);
    r.num1 = int32_t(count);
    r.ref1 = w(fp);
    return int(send(r));
}

int fsrpc_fwrite(const void* buf, int32_t size, int32_t count, PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 4;
    r.ref0 = w(buf);
    r.num0 = int32_t(size);
    r.num1 = int32_t(count);
    r.ref1 = w(fp);
    return int(send(r));
}

int fsrpc_fseek(PF_FILE* fp, int32_t offset, int32_t origin)
{
    fsrpc_req_t r{};
    r.code = 5;
    r.ref0 = w(fp);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(origin);
    return int(send(r));
}

int fsrpc_remove(const char* path)
{
    fsrpc_req_t r{};
    r.code = 7;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_rename(const char* path, const char* new_name)
{
    fsrpc_req_t r{};
    r.code = 8;
    r.ref0 = w(path);
    r.ref1 = w(new_name);
    return int(send(r));
}

int fsrpc_mkdir(const char* path)
{
    fsrpc_req_t r{};
    r.code = 9;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_rmdir(const char* path)
{
    fsrpc_req_t r{};
    r.code = 10;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_chdir(const char* path)
{
    fsrpc_req_t r{};
    r.code = 11;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_fstat(const char* path, PF_STAT* st)
{
    fsrpc_req_t r{};
    r.code = 12;
    r.ref0 = w(path);
    r.ref1 = w(st);
    return int(send(r));
}

int fsrpc_chmod(const char* path, int32_t attr)
{
    fsrpc_req_t r{};
    r.code = 13;
    r.ref0 = w(path);
    r.num0 = int32_t(attr);
    return int(send(r));
}

int fsrpc_mount(char drive)
{
    fsrpc_req_t r{};
    r.code = 14;
    r.drive = uint8_t(drive);
    return int(send(r));
}

int fsrpc_drive_control(char drive, uintptr_t value)
{
    fsrpc_req_t r{};
    r.code = 15;
    r.drive = uint8_t(drive);
    r.ref0 = w(value);
    return int(send(r));
}

int fsrpc_set_drive_mode(char drive, int32_t mode)
{
    fsrpc_req_t r{};
    r.code = 16;
    r.drive = uint8_t(drive);
    r.num0 = int32_t(mode);
    return int(send(r));
}

int fsrpc_feof(PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 18;
    r.ref0 = w(fp);
    return int(send(r));
}

int fsrpc_errnum()
{
    fsrpc_req_t r{};
    r.code = 19;
    return int(send(r));
}

int fsrpc_getdev(char drive, PF_DEV_INF* dev)
{
    fsrpc_req_t r{};
    r.code = 20;
    r.drive = uint8_t(drive);
    r.ref0 = w(dev);
    return int(send(r));
}

int fsrpc_setvol(char drive, const char* label)
{
    fsrpc_req_t r{};
    r.code = 21;
    r.drive = uint8_t(drive);
    r.ref0 = w(label);
    return int(send(r));
}

int fsrpc_getvol(char drive, PF_VOLTAB* vol)
{
    fsrpc_req_t r{};
    r.code = 22;
    r.drive = uint8_t(drive);
    r.ref0 = w(vol);
    return int(send(r));
}

int fsrpc_chdmod(const char* path, int32_t attr)
{
    fsrpc_req_t r{};
    r.code = 24;
    r.ref0 = w(path);
    r.num0 = int32_t(attr);
    return int(send(r));
}

int fsrpc_attach(PF_DRV_TBL** table)
{
    fsrpc_req_t r{};
    r.code = 27;
    r.ref0 = w(table);
    return int(send(r));
}

int fsrpc_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta)
{
    fsrpc_req_t r{};
    r.code = 28;
    r.ref0 = w(pattern);
    r.num0 = int32_t(attr_mask);
    r.ref1 = w(dta);
    return int(send(r));
}

int fsrpc_findnext(PF_DTA* dta)
{
    fsrpc_req_t r{};
    r.code = 29;
    r.ref0 = w(dta);
    return int(send(r));
}

int fsrpc_setupfsi(char drive, int32_t mode)
{
    fsrpc_req_t r{};
    r.code = 30;
    r.drive = uint8_t(drive);
    r.num0 = int32_t(mode);
    return int(send(r));
}

int fsrpc_fsetclstlink(PF_FILE* fp, int32_t mode, PF_CLUSTER_LINK* link)
{
    fsrpc_req_t r{};
    r.code = 32;
    r.ref0 = w(fp);
    r.num0 = int32_t(mode);
    r.ref1 = w(link);
    return int(send(r));
}

int fsrpc_sync(char drive, int32_t mode)
{
    fsrpc_req_t r{};
    r.code = 33;
    r.drive = uint8_t(drive);
    r.num0 = int32_t(mode);
    return int(send(r));
}

int fsrpc_fsync(PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 34;
    r.ref0 = w(fp);
    return int(send(r));
}

int fsrpc_chmod_found(PF_DTA* dta, int32_t attr, char drive)
{
    fsrpc_req_t r{};
    r.code = 38;
    r.ref0 = w(dta);
    r.num0 = int32_t(attr);
    r.drive = uint8_t(drive);
    return int(send(r));
}

int fsrpc_unmount(char drive, int32_t mode)
{
    fsrpc_req_t r{};
    r.code = 39;
    r.drive = uint8_t(drive);
    r.num0 = int32_t(mode);
    return int(send(r));
}

int fsrpc_combine(const char* path, const char* path2)
{
    fsrpc_req_t r{};
    r.code = 40;
    r.ref0 = w(path);
    r.ref1 = w(path2);
    return int(send(r));
}

int fsrpc_detach(char drive)
{
    fsrpc_req_t r{};
    r.code = 41;
    r.drive = uint8_t(drive);
    return int(send(r));
}

int fsrpc_divide(const char* path, const char* new_path, int32_t offset)
{
    fsrpc_req_t r{};
    r.code = 42;
    r.ref0 = w(path);
    r.ref1 = w(new_path);
    r.num0 = int32_t(offset);
    return int(send(r));
}

int fsrpc_move(const char* path, const char* new_path)
{
    fsrpc_req_t r{};
    r.code = 46;
    r.ref0 = w(path);
    r.ref1 = w(new_path);
    return int(send(r));
}

int fsrpc_cinsert(const char* path, int32_t offset, int32_t size)
{
    fsrpc_req_t r{};
    r.code = 47;
    r.ref0 = w(path);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(size);
    return int(send(r));
}

int fsrpc_cdelete(const char* path, int32_t offset, int32_t size)
{
    fsrpc_req_t r{};
    r.code = 49;
    r.ref0 = w(path);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(size);
    return int(send(r));
}

int fsrpc_set_volcfg(char drive, const PF_VOL_CFG* cfg)
{
    fsrpc_req_t r{};
    r.code = 51;
    r.drive = uint8_t(drive);
    r.ref0 = w(cfg);
    return int(send(r));
}

int fsrpc_get_volcfg(char drive, PF_VOL_CFG* cfg)
{
    fsrpc_req_t r{};
    r.code = 52;
    r.drive = uint8_t(drive);
    r.ref0 = w(cfg);
    return int(send(r));
}

int fsrpc_cleandir(const char* dir, const char* pattern, int32_t flags, uint32_t* count)
{
    fsrpc_req_t r{};
    r.code = 66;
    r.ref0 = w(dir);
    r.ref1 = w(pattern);
    r.num0 = int32_t(flags);
    r.ref2 = w(count);
    return int(send(r));
}

int fsrpc_deltree(const char* path)
{
    fsrpc_req_t r{};
    r.code = 67;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_fsetpos(PF_FILE* fp, const PF_FPOS_T* pos)
{
    fsrpc_req_t r{};
    r.code = 75;
    r.ref0 = w(fp);
    r.ref1 = w(pos);
    return int(send(r));
}

int fsrpc_chmoddir(const char* path, const char* pattern, int32_t attr, int32_t mask, uint32_t* count)
{
    fsrpc_req_t r{};
    r.code = 76;
    r.ref0 = w(path);
    r.ref1 = w(pattern);
    r.num0 = int32_t(attr);
    r.num1 = int32_t(mask);
    r.ref2 = w(count);
    return int(send(r));
}

PF_FILE* fsrpc_fopen_w(const uint16_t* path, const uint16_t* mode)
{
    fsrpc_req_t r{};
    r.code = 101;
    r.ref0 = w(path);
    r.ref1 = w(mode);
    return fsrpc_call(&r) == -1 ? nullptr : reinterpret_cast<PF_FILE*>(r.result);
}

int fsrpc_remove_w(const uint16_t* path)
{
    fsrpc_req_t r{};
    r.code = 102;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_rename_w(const uint16_t* path, const uint16_t* new_name)
{
    fsrpc_req_t r{};
    r.code = 103;
    r.ref0 = w(path);
    r.ref1 = w(new_name);
    return int(send(r));
}

int fsrpc_mkdir_w(const uint16_t* path)
{
    fsrpc_req_t r{};
    r.code = 104;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_rmdir_w(const uint16_t* path)
{
    fsrpc_req_t r{};
    r.code = 105;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_chdir_w(const uint16_t* path)
{
    fsrpc_req_t r{};
    r.code = 106;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_fstat_w(const uint16_t* path, PF_STAT* st)
{
    fsrpc_req_t r{};
    r.code = 107;
    r.ref0 = w(path);
    r.ref1 = w(st);
    return int(send(r));
}

int fsrpc_chmod_w(const uint16_t* path, int32_t attr)
{
    fsrpc_req_t r{};
    r.code = 108;
    r.ref0 = w(path);
    r.num0 = int32_t(attr);
    return int(send(r));
}

int fsrpc_chdmod_w(const uint16_t* path, int32_t attr)
{
    fsrpc_req_t r{};
    r.code = 109;
    r.ref0 = w(path);
    r.num0 = int32_t(attr);
    return int(send(r));
}

int fsrpc_findfirst_w(const uint16_t* pattern, int32_t attr_mask, PF_DTA* dta)
{
    fsrpc_req_t r{};
    r.code = 111;
    r.ref0 = w(pattern);
    r.num0 = int32_t(attr_mask);
    r.ref1 = w(dta);
    return int(send(r));
}

int fsrpc_findnext_w(PF_DTA* dta)
{
    fsrpc_req_t r{};
    r.code = 112;
    r.ref0 = w(dta);
    return int(send(r));
}

int fsrpc_chmod_found_w(PF_DTA* dta, int32_t attr, char drive)
{
    fsrpc_req_t r{};
    r.code = 113;
    r.ref0 = w(dta);
    r.num0 = int32_t(attr);
    r.drive = uint8_t(drive);
    return int(send(r));
}

int fsrpc_combine_w(const uint16_t* path, const uint16_t* path2)
{
    fsrpc_req_t r{};
    r.code = 114;
    r.ref0 = w(path);
    r.ref1 = w(path2);
    return int(send(r));
}

int fsrpc_divide_w(const uint16_t* path, const uint16_t* new_path, int32_t offset)
{
    fsrpc_req_t r{};
    r.code = 115;
    r.ref0 = w(path);
    r.ref1 = w(new_path);
    r.num0 = int32_t(offset);
    return int(send(r));
}

int fsrpc_move_w(const uint16_t* path, const uint16_t* new_path)
{
    fsrpc_req_t r{};
    r.code = 117;
    r.ref0 = w(path);
    r.ref1 = w(new_path);
    return int(send(r));
}

int fsrpc_cinsert_w(const uint16_t* path, int32_t offset, int32_t size)
{
    fsrpc_req_t r{};
    r.code = 118;
    r.ref0 = w(path);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(size);
    return int(send(r));
}

int fsrpc_cdelete_w(const uint16_t* path, int32_t offset, int32_t size)
{
    fsrpc_req_t r{};
    r.code = 120;
    r.ref0 = w(path);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(size);
    return int(send(r));
}

int fsrpc_cleandir_w(const uint16_t* dir, const uint16_t* pattern, int32_t flags, uint32_t* count)
{
    fsrpc_req_t r{};
    r.code = 124;
    r.ref0 = w(dir);
    r.ref1 = w(pattern);
    r.num0 = int32_t(flags);
    r.ref2 = w(count);
    return int(send(r));
}

int fsrpc_deltree_w(const uint16_t* path)
{
    fsrpc_req_t r{};
    r.code = 125;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc_chmoddir_w(const uint16_t* path, const uint16_t* pattern, int32_t attr, int32_t mask, uint32_t* count)
{
    fsrpc_req_t r{};
    r.code = 129;
    r.ref0 = w(path);
    r.ref1 = w(pattern);
    r.num0 = int32_t(attr);
    r.num1 = int32_t(mask);
    r.ref2 = w(count);
    return int(send(r));
}

int fsrpc2_open(const char* path, const char* mode, PF_FILE** out)
{
    fsrpc_req_t r{};
    r.code = 201;
    r.ref0 = w(path);
    r.ref1 = w(mode);
    r.ref2 = w(out);
    return int(send(r));
}

int fsrpc2_close(PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 202;
    r.ref0 = w(fp);
    return int(send(r));
}

int fsrpc2_read(void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done)
{
    fsrpc_req_t r{};
    r.code = 203;
    r.ref0 = w(buf);
    r.num0 = int32_t(size);
    r.num1 = int32_t(count);
    r.ref1 = w(fp);
    r.ref2 = w(done);
    return int(send(r));
}

int fsrpc2_write(const void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done)
{
    fsrpc_req_t r{};
    r.code = 204;
    r.ref0 = w(buf);
    r.num0 = int32_t(size);
    r.num1 = int32_t(count);
    r.ref1 = w(fp);
    r.ref2 = w(done);
    return int(send(r));
}

int fsrpc2_seek(PF_FILE* fp, int32_t offset, int32_t origin)
{
    fsrpc_req_t r{};
    r.code = 205;
    r.ref0 = w(fp);
    r.num0 = int32_t(offset);
    r.num1 = int32_t(origin);
    return int(send(r));
}

int fsrpc2_remove(const char* path)
{
    fsrpc_req_t r{};
    r.code = 207;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc2_rename(const char* path, const char* new_name)
{
    fsrpc_req_t r{};
    r.code = 208;
    r.ref0 = w(path);
    r.ref1 = w(new_name);
    return int(send(r));
}

int fsrpc2_mkdir(const char* path)
{
    fsrpc_req_t r{};
    r.code = 209;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc2_rmdir(const char* path)
{
    fsrpc_req_t r{};
    r.code = 210;
    r.ref0 = w(path);
    return int(send(r));
}

int fsrpc2_stat(const char* path, PF_STAT* st)
{
    fsrpc_req_t r{};
    r.code = 212;
    r.ref0 = w(path);
    r.ref1 = w(st);
    return int(send(r));
}

int fsrpc2_feof(PF_FILE* fp, int32_t* eof)
{
    fsrpc_req_t r{};
    r.code = 218;
    r.ref0 = w(fp);
    r.ref1 = w(eof);
    return int(send(r));
}

int fsrpc2_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta)
{
    fsrpc_req_t r{};
    r.code = 228;
    r.ref0 = w(pattern);
    r.num0 = int32_t(attr_mask);
    r.ref1 = w(dta);
    return int(send(r));
}

int fsrpc2_fsync(PF_FILE* fp)
{
    fsrpc_req_t r{};
    r.code = 234;
    r.ref0 = w(fp);
    return int(send(r));
}

int fsrpc2_chmod_found(PF_DTA* dta, int32_t attr, char drive)
{
    fsrpc_req_t r{};
    r.code = 238;
    r.ref0 = w(dta);
    r.num0 = int32_t(attr);
    r.drive = uint8_t(drive);
    return int(send(r));
}

int fsrpc2_opendir(const char* path, PF_DIR** out)
{
    fsrpc_req_t r{};
    r.code = 254;
    r.ref0 = w(path);
    r.ref1 = w(out);
    return int(send(r));
}

int fsrpc2_closedir(PF_DIR* dir)
{
    fsrpc_req_t r{};
    r.code = 255;
    r.ref0 = w(dir);
    return int(send(r));
}

int fsrpc2_readdir(PF_DIR* dir, PF_DIRENT* ent)
{
    fsrpc_req_t r{};
    r.code = 256;
    r.ref0 = w(dir);
    r.ref1 = w(ent);
    return int(send(r));
}

int fsrpc2_seekdir(PF_DIR* dir, int32_t pos)
{
    fsrpc_req_t r{};
    r.code = 258;
    r.ref0 = w(dir);
    r.num0 = int32_t(pos);
    return int(send(r));
}

int fsrpc2_truncate(PF_FILE* fp, int32_t length)
{
    fsrpc_req_t r{};
    r.code = 269;
    r.ref0 = w(fp);
    r.num0 = int32_t(length);
    return int(send(r));
}

int fsrpc2_get_times(const char* path, PF_TIMES* t)
{
    fsrpc_req_t r{};
    r.code = 270;
    r.ref0 = w(path);
    r.ref1 = w(t);
    return int(send(r));
}

int fsrpc2_set_times(const char* path, const PF_TIMES* t)
{
    fsrpc_req_t r{};
    r.code = 271;
    r.ref0 = w(path);
    r.ref1 = w(t);
    return int(send(r));
}

int fsrpc_drive_info(uint16_t drive_id, PF_DRIVE_INFO* info)
{
    fsrpc_req_t r{};
    r.code = 300;
    r.num0 = int32_t(drive_id);
    r.ref0 = w(info);
    return int(send(r));
}

int fsrpc_read_fat_entries(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got)
{
    fsrpc_req_t r{};
    r.code = 301;
    r.num0 = int32_t(drive_id);
    r.num1 = int32_t(start);
    r.ref2 = w(count);
    r.ref0 = w(entries);
    r.ref1 = w(got);
    return int(send(r));
}

int fsrpc_find_free_clusters(uint16_t drive_id, uint32_t start, uint32_t wanted, uint32_t* first, uint32_t* run)
{
    fsrpc_req_t r{};
    r.code = 302;
    r.num0 = int32_t(drive_id);
    r.num1 = int32_t(start);
    r.ref2 = w(wanted);
    r.ref0 = w(first);
    r.ref1 = w(run);
    return int(send(r));
}

int fsrpc_media_event(PDM_DISK* disk, int inserted)
{
    if (!disk)
        return -1;
    fsrpc_req_t r{};
    r.code = 36;
    r.num0 = inserted ? 1 : 0;
    r.ref0 = w(disk);
    return int(send(r));
}

int fsrpc_finfo(PF_FILE* fp, fsrpc_finfo_t* out)
{
    fsrpc_req_t r{};
    r.code = 45;
    r.ref0 = w(fp);
    r.ref1 = w(out);
    return int(send(r));
}
