// The request stubs of the file-system server (generated shape: one frame each).
#include "src/fio/fsrpc_stubs.h"

#include "src/fio/fsrpc.h"

namespace {

// Turns each file-system operation into a request frame, has fsrpc_call carry it to the server
// task and gives back the result left in the frame. Most stubs go through request(), which spreads
// typed arguments over the address and number slots; those that need the drive field, a pointer
// result or an unusual slot layout fill the frame by hand. Buffers and strings are not copied into
// the frame, just their addresses, so the server works directly on the caller's memory. The caller
// sleeps until the answer is in, which keeps frames and arguments on its stack alive long enough.
// Nothing is stored here between calls.
template <typename T>
uintptr_t w(T* p) { return reinterpret_cast<uintptr_t>(p); }
// Taken for plain integers, which the pointer template cannot match, so a value can ride in an
// address slot unchanged.
uintptr_t w(uintptr_t v) { return v; }

// The transport's -1 has to be tested before the result is read: a frame that was never sent still
// holds its initial 0, which would look like success. The caller cannot tell this -1 from a -1 the
// operation itself gave.
intptr_t send(fsrpc_req_t& r) { return fsrpc_call(&r) == -1 ? -1 : r.result; }

// A request's arguments in the order the server reads them: the address slots ref0..ref4 and the
// number slots num0..num1 each fill from the first, in the order the arguments are given.
struct arg_ref {
    // An address as an integer, so pointers of different types share one slot type.
    uintptr_t v;
};
// A separate type from arg_ref, so that overload resolution in frame_fill::put, not the caller,
// picks the kind of slot.
struct arg_num {
    int32_t v;
};
// Accepts pointers to const as well; whether the server reads or writes through the address
// depends on the request code alone.
template <typename T>
arg_ref ref(T* p) { return {w(p)}; }
arg_num num(int32_t v) { return {v}; }

// Holds the request by reference and counts the two kinds apart, so a number between two addresses
// does not shift the second. For fsrpc_fread(buf, size, count, fp) the frame ends up with ref0 =
// buf, num0 = size, num1 = count and ref1 = fp.
struct frame_fill {
    fsrpc_req_t& r;
    int refs = 0;
    int nums = 0;
    void put(arg_ref a)
    {
        // The table maps the running count to a field: the third address, with refs at 2, goes to
        // ref2. A request may give five addresses at most, since the table ends there.
        uintptr_t* const slots[] = {&r.ref0, &r.ref1, &r.ref2, &r.ref3, &r.ref4};
        *slots[refs++] = a.v;
    }
    // The first number goes to num0 and a later one to num1, so two is the limit; a third would
    // overwrite the second.
    void put(arg_num a) { (nums++ == 0 ? r.num0 : r.num1) = a.v; }
};

// Builds the frame from an argument list whose order is part of the protocol: swapping two
// arguments of the same kind swaps their slots and still compiles.
template <typename... A>
intptr_t request(int32_t code, A... args)
{
    // Bounds the total alone. The split of at most five addresses and two numbers is for each stub
    // to keep.
    static_assert(sizeof...(A) <= 7, "a frame has five address and two number slots");
    // Zeroed first, so slots the operation does not use reach the server as 0.
    fsrpc_req_t r{};
    r.code = code;
    // With no arguments, as in fsrpc_errnum, the fold below expands to nothing and fill is never
    // used. The comma fold runs left to right, which is what gives the slots their order.
    [[maybe_unused]] frame_fill fill{r};
    (fill.put(args), ...);
    return send(r);
}

} // namespace

// Does not use request(), whose -1 would turn into a non-null pointer when cast. The transport
// failure is mapped to nullptr here, and a result of 0 becomes nullptr by the cast.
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
    return int(request(2, ref(fp)));
}

// The buffer must stay valid and unshared until the call returns, as the server gets its address
// and not a copy.
int fsrpc_fread(void* buf, int32_t size, int32_t count, PF_FILE* fp)
{
    return int(request(3, ref(buf), num(size), num(count), ref(fp)));
}

int fsrpc_fwrite(const void* buf, int32_t size, int32_t count, PF_FILE* fp)
{
    return int(request(4, ref(buf), num(size), num(count), ref(fp)));
}

// Both number slots are taken, offset in num0 and origin in num1; the offset is limited to 32
// signed bits.
int fsrpc_fseek(PF_FILE* fp, int32_t offset, int32_t origin)
{
    return int(request(5, ref(fp), num(offset), num(origin)));
}

int fsrpc_remove(const char* path)
{
    return int(request(7, ref(path)));
}

int fsrpc_rename(const char* path, const char* new_name)
{
    return int(request(8, ref(path), ref(new_name)));
}

int fsrpc_mkdir(const char* path)
{
    return int(request(9, ref(path)));
}

int fsrpc_rmdir(const char* path)
{
    return int(request(10, ref(path)));
}

int fsrpc_chdir(const char* path)
{
    return int(request(11, ref(path)));
}

int fsrpc_fstat(const char* path, PF_STAT* st)
{
    return int(request(12, ref(path), ref(st)));
}

int fsrpc_chmod(const char* path, int32_t attr)
{
    return int(request(13, ref(path), num(attr)));
}

// The drive letter has its own field in the frame, which request() does not fill, so the drive
// stubs set theirs by hand.
int fsrpc_mount(char drive)
{
    fsrpc_req_t r{};
    r.code = 14;
    r.drive = uint8_t(drive);
    return int(send(r));
}

// The value is an integer as wide as a pointer, so it travels in ref0; a number slot would cut it
// to 32 bits.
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
    return int(request(18, ref(fp)));
}

// Sends a frame with nothing but the code set. A -1 can also mean that the request was not
// carried.
int fsrpc_errnum()
{
    return int(request(19));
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

// Same frame shape as fsrpc_chmod; the code, 24 instead of 13, is what selects the other
// operation.
int fsrpc_chdmod(const char* path, int32_t attr)
{
    return int(request(24, ref(path), num(attr)));
}

int fsrpc_attach(PF_DRV_TBL** table)
{
    return int(request(27, ref(table)));
}

int fsrpc_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta)
{
    return int(request(28, ref(pattern), num(attr_mask), ref(dta)));
}

int fsrpc_findnext(PF_DTA* dta)
{
    return int(request(29, ref(dta)));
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
    return int(request(32, ref(fp), num(mode), ref(link)));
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
    return int(request(34, ref(fp)));
}

// Mixes the slots with the drive field, hence the hand-made frame.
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

// Joins the second file onto the first: parts of 2048 and 6144 bytes leave 8192 under path.
int fsrpc_combine(const char* path, const char* path2)
{
    return int(request(40, ref(path), ref(path2)));
}

int fsrpc_detach(char drive)
{
    fsrpc_req_t r{};
    r.code = 41;
    r.drive = uint8_t(drive);
    return int(send(r));
}

// The reverse of fsrpc_combine: path keeps the bytes before offset and new_path gets the rest, so
// 8192 bytes divided at 2048 give 2048 and 6144.
int fsrpc_divide(const char* path, const char* new_path, int32_t offset)
{
    return int(request(42, ref(path), ref(new_path), num(offset)));
}

int fsrpc_move(const char* path, const char* new_path)
{
    return int(request(46, ref(path), ref(new_path)));
}

int fsrpc_cinsert(const char* path, int32_t offset, int32_t size)
{
    return int(request(47, ref(path), num(offset), num(size)));
}

int fsrpc_cdelete(const char* path, int32_t offset, int32_t size)
{
    return int(request(49, ref(path), num(offset), num(size)));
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

// The count pointer is the third address and lands in ref2, although flags is given before it.
int fsrpc_cleandir(const char* dir, const char* pattern, int32_t flags, uint32_t* count)
{
    return int(request(66, ref(dir), ref(pattern), num(flags), ref(count)));
}

int fsrpc_deltree(const char* path)
{
    return int(request(67, ref(path)));
}

int fsrpc_fsetpos(PF_FILE* fp, const PF_FPOS_T* pos)
{
    return int(request(75, ref(fp), ref(pos)));
}

// Uses both number slots, attr then mask, and three address slots with count in ref2.
int fsrpc_chmoddir(const char* path, const char* pattern, int32_t attr, int32_t mask, uint32_t* count)
{
    return int(request(76, ref(path), ref(pattern), num(attr), num(mask), ref(count)));
}

// The 16-bit string form under its own code, with the same mapping of a failed transport to
// nullptr as fsrpc_fopen.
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
    return int(request(102, ref(path)));
}

int fsrpc_rename_w(const uint16_t* path, const uint16_t* new_name)
{
    return int(request(103, ref(path), ref(new_name)));
}

int fsrpc_mkdir_w(const uint16_t* path)
{
    return int(request(104, ref(path)));
}

int fsrpc_rmdir_w(const uint16_t* path)
{
    return int(request(105, ref(path)));
}

int fsrpc_chdir_w(const uint16_t* path)
{
    return int(request(106, ref(path)));
}

int fsrpc_fstat_w(const uint16_t* path, PF_STAT* st)
{
    return int(request(107, ref(path), ref(st)));
}

int fsrpc_chmod_w(const uint16_t* path, int32_t attr)
{
    return int(request(108, ref(path), num(attr)));
}

int fsrpc_chdmod_w(const uint16_t* path, int32_t attr)
{
    return int(request(109, ref(path), num(attr)));
}

int fsrpc_findfirst_w(const uint16_t* pattern, int32_t attr_mask, PF_DTA* dta)
{
    return int(request(111, ref(pattern), num(attr_mask), ref(dta)));
}

int fsrpc_findnext_w(PF_DTA* dta)
{
    return int(request(112, ref(dta)));
}

// The four addresses fill ref0 to ref3 as dta, out, stamp, end, with max in num0. The array at out
// needs room for max records.
int fsrpc_findnext_ahead(PF_DTA* dta, PF_DTA* out, int32_t max, uint32_t* stamp, int32_t* end)
{
    return int(request(FSRPC_FINDNEXT_AHEAD, ref(dta), num(max), ref(out), ref(stamp), ref(end)));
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
    return int(request(114, ref(path), ref(path2)));
}

int fsrpc_divide_w(const uint16_t* path, const uint16_t* new_path, int32_t offset)
{
    return int(request(115, ref(path), ref(new_path), num(offset)));
}

int fsrpc_move_w(const uint16_t* path, const uint16_t* new_path)
{
    return int(request(117, ref(path), ref(new_path)));
}

int fsrpc_cinsert_w(const uint16_t* path, int32_t offset, int32_t size)
{
    return int(request(118, ref(path), num(offset), num(size)));
}

int fsrpc_cdelete_w(const uint16_t* path, int32_t offset, int32_t size)
{
    return int(request(120, ref(path), num(offset), num(size)));
}

int fsrpc_cleandir_w(const uint16_t* dir, const uint16_t* pattern, int32_t flags, uint32_t* count)
{
    return int(request(124, ref(dir), ref(pattern), num(flags), ref(count)));
}

int fsrpc_deltree_w(const uint16_t* path)
{
    return int(request(125, ref(path)));
}

int fsrpc_chmoddir_w(const uint16_t* path, const uint16_t* pattern, int32_t attr, int32_t mask, uint32_t* count)
{
    return int(request(129, ref(path), ref(pattern), num(attr), num(mask), ref(count)));
}

// The handle comes back through out and the return value is the status, so request() serves here
// where fsrpc_fopen needs its own frame.
int fsrpc2_open(const char* path, const char* mode, PF_FILE** out)
{
    return int(request(201, ref(path), ref(mode), ref(out)));
}

int fsrpc2_close(PF_FILE* fp)
{
    return int(request(202, ref(fp)));
}

// The amount read is reported through done, in ref2, and leaves the return value free for the
// error number.
int fsrpc2_read(void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done)
{
    return int(request(203, ref(buf), num(size), num(count), ref(fp), ref(done)));
}

int fsrpc2_write(const void* buf, int32_t size, int32_t count, PF_FILE* fp, uint32_t* done)
{
    return int(request(204, ref(buf), num(size), num(count), ref(fp), ref(done)));
}

int fsrpc2_seek(PF_FILE* fp, int32_t offset, int32_t origin)
{
    return int(request(205, ref(fp), num(offset), num(origin)));
}

int fsrpc2_remove(const char* path)
{
    return int(request(207, ref(path)));
}

int fsrpc2_rename(const char* path, const char* new_name)
{
    return int(request(208, ref(path), ref(new_name)));
}

int fsrpc2_mkdir(const char* path)
{
    return int(request(209, ref(path)));
}

int fsrpc2_rmdir(const char* path)
{
    return int(request(210, ref(path)));
}

int fsrpc2_stat(const char* path, PF_STAT* st)
{
    return int(request(212, ref(path), ref(st)));
}

int fsrpc2_feof(PF_FILE* fp, int32_t* eof)
{
    return int(request(218, ref(fp), ref(eof)));
}

int fsrpc2_findfirst(const char* pattern, int32_t attr_mask, PF_DTA* dta)
{
    return int(request(228, ref(pattern), num(attr_mask), ref(dta)));
}

int fsrpc2_fsync(PF_FILE* fp)
{
    return int(request(234, ref(fp)));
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
    return int(request(254, ref(path), ref(out)));
}

int fsrpc2_closedir(PF_DIR* dir)
{
    return int(request(255, ref(dir)));
}

int fsrpc2_readdir(PF_DIR* dir, PF_DIRENT* ent)
{
    return int(request(256, ref(dir), ref(ent)));
}

int fsrpc2_seekdir(PF_DIR* dir, int32_t pos)
{
    return int(request(258, ref(dir), num(pos)));
}

int fsrpc2_truncate(PF_FILE* fp, int32_t length)
{
    return int(request(269, ref(fp), num(length)));
}

int fsrpc2_get_times(const char* path, PF_TIMES* t)
{
    return int(request(270, ref(path), ref(t)));
}

int fsrpc2_set_times(const char* path, const PF_TIMES* t)
{
    return int(request(271, ref(path), ref(t)));
}

// The drive is named by a 16-bit id in num0 here, not by a letter in the drive field.
int fsrpc_drive_info(uint16_t drive_id, PF_DRIVE_INFO* info)
{
    return int(request(300, num(drive_id), ref(info)));
}

// Three numbers are needed and a frame has two number slots, so the frame is laid out by hand.
int fsrpc_read_fat_entries(uint16_t drive_id, uint32_t start, uint32_t count, uint32_t* entries, uint32_t* got)
{
    fsrpc_req_t r{};
    r.code = 301;
    r.num0 = int32_t(drive_id);
    // The cast passes the 32 bits through the signed slot; a start above 0x7fffffff shows up there
    // as negative.
    r.num1 = int32_t(start);
    // A count, not an address: ref2 carries the value itself, while ref0 and ref1 point to the
    // caller's outputs.
    r.ref2 = w(count);
    r.ref0 = w(entries);
    r.ref1 = w(got);
    return int(send(r));
}

// Same layout as fsrpc_read_fat_entries: wanted travels by value in ref2, the outputs are first
// and run.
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

// Waits for its answer like the other stubs, so it must be called from a task that may sleep;
// elsewhere the event is refused with -1.
int fsrpc_media_event(PDM_DISK* disk, int inserted)
{
    // A null disk is refused here, before a request is queued.
    if (!disk)
        return -1;
    fsrpc_req_t r{};
    r.code = 36;
    // Any non-zero value is sent as 1.
    r.num0 = inserted ? 1 : 0;
    r.ref0 = w(disk);
    return int(send(r));
}

// The server writes the fields straight into out, which must stay valid until the return.
int fsrpc_finfo(PF_FILE* fp, fsrpc_finfo_t* out)
{
    return int(request(45, ref(fp), ref(out)));
}
