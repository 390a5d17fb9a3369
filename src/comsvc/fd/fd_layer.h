// The runtime's small POSIX-style file layer: one table of 64 descriptors, path normalisation,
// and path managers ("/", "/dev", "/host") that every path or descriptor operation is handed to.
//
// The POSIX names live in namespace posix: the host's C library defines the same symbols.
#pragma once

#include <cstddef>
#include <cstdint>

// Runtime error numbers: the classic Unix numbers plus 100 (1 and 2 stay the mathematical ones).
enum : int {
    RT_ERANGE = 2,
    RT_EPERM = 101,
    RT_ENOENT = 102,
    RT_EIO = 105,
    RT_EXDEV = 106,
    RT_EBADF = 109,
    RT_ENOMEM = 112,
    RT_EACCES = 113,
    RT_EBUSY = 116,
    RT_EEXIST = 117,
    RT_ENOTDIR = 120,
    RT_EISDIR = 121,
    RT_EINVAL = 122,
    RT_EMFILE = 124,
    RT_ESPIPE = 129,
    RT_EROFS = 130,
    RT_ENAMETOOLONG = 151,
    RT_ENOTSUP = 154,
};

inline constexpr int FD_MAX = 64;
inline constexpr size_t PATH_BUF = 256;
inline constexpr size_t MGR_NAME_MAX = 14;

// Open flags.
inline constexpr uint32_t O_RD = 0x001;
inline constexpr uint32_t O_WR = 0x002;
inline constexpr uint32_t O_RDWR_ = 0x003;
inline constexpr uint32_t O_APPEND_ = 0x008;
inline constexpr uint32_t O_CREATE = 0x100;
inline constexpr uint32_t O_TRUNCATE = 0x200;
inline constexpr uint32_t O_NEEDS_WRITE = 0x302;

// Status-record mode types.
inline constexpr uint32_t MODE_DIR = 0x416d; // 040555
inline constexpr uint32_t MODE_REG = 0x8000;
inline constexpr uint32_t MODE_CHR = 0x2000;
inline constexpr uint32_t MODE_BLK = 0x6000;
inline constexpr uint32_t MODE_FIFO = 0x1000;
inline constexpr uint32_t MODE_TYPE = 0xf000;

// The 40-byte status record: mode in the third word, size in the seventh.
struct vfs_stat_t {
    uint32_t word[10];
    uint32_t mode() const { return word[2]; }
    uint32_t size() const { return word[6]; }
};
static_assert(sizeof(vfs_stat_t) == 40);

// A directory entry as managers return it.
struct vfs_dirent_t {
    uint32_t inode;
    uint16_t reclen;
    char name[15];
    uint8_t pad;
};
static_assert(sizeof(vfs_dirent_t) == 24);
inline constexpr size_t DIRENT_NAME_OFFSET = 6;

// Manager messages. Word 0 is the operation; the words that follow are, by operation:
//   0 open       private, path, flags, mode, uintptr_t* per_open_out
//   1 close      private, per_open, status flags
//   2 read       private, per_open, status flags, buffer, int32_t* length, open file, open file
//   3 write      as read
//   4 control    private, per_open, up to five arguments
//   5 stat       private, path, vfs_stat_t*
//   6 fstat      private, per_open, vfs_stat_t*
//   7 access     private, path, access mode (2 write)
//   8 readdir    as read, length 24
//   9 dircheck   private, path
//   10 dirname   private, per_open, buffer, buffer length
//   14 unlink    private, path      15 rename  private, old path, new path
//   19 path call private, path, uint32_t block[2] or null
//   20 mkdir     private, path, mode  21 rmdir private, path
//   22 seek      per_open, open file
enum : uintptr_t {
    MSG_OPEN = 0, MSG_CLOSE = 1, MSG_READ = 2, MSG_WRITE = 3, MSG_CONTROL = 4, MSG_STAT = 5,
    MSG_FSTAT = 6, MSG_ACCESS = 7, MSG_READDIR = 8, MSG_DIRCHECK = 9, MSG_DIRNAME = 10,
    MSG_UNLINK = 14, MSG_RENAME = 15, MSG_PATH19 = 19, MSG_MKDIR = 20, MSG_RMDIR = 21, MSG_SEEK = 22,
};
struct mgr_msg_t {
    uintptr_t w[8];
};
using mgr_handler_t = int (*)(mgr_msg_t* msg);

// The common record header of managers, devices and open files.
struct vfs_node_t {
    uintptr_t next;   // an open file keeps its position here
    uintptr_t prev;
    uintptr_t handle;
    uint16_t field;   // a device's open count, an open file's status flags
    uint16_t refs;
};

struct mgr_rec_t {
    vfs_node_t hdr;
    uint32_t flags; // bit 0 read-only
    mgr_handler_t handler;
    char name[MGR_NAME_MAX + 2];
};

struct open_file_t {
    vfs_node_t hdr;     // hdr.next: position
    uintptr_t per_open;
    uintptr_t mgr_handle;
    uint32_t mgr_flags;
};
inline uint32_t open_file_pos(const open_file_t* f) { return uint32_t(f->hdr.next); }
inline void open_file_set_pos(open_file_t* f, uint32_t pos) { f->hdr.next = pos; }

inline constexpr uintptr_t TAG_MGR = 10;
inline constexpr uintptr_t TAG_FILE = 11;
inline constexpr uintptr_t TAG_DEV = 13;

// The record functions and the global lock.
void* vfs_node_alloc(int kind); // 1 open file, 2 manager or device; zeroed, one reference
void* vfs_node_get(uintptr_t handle, uintptr_t tag);
void vfs_node_put(void* record);
void vfs_node_ref(void* record);
int vfs_lock();
void vfs_unlock();

// Managers.
uintptr_t mgr_register(const char* name, uint32_t flags, mgr_handler_t handler);
mgr_rec_t* path_resolve(const char* path, char** normalised);
mgr_rec_t* mgr_lookup(const char* name);
mgr_rec_t* mgr_get(uintptr_t handle);
void mgr_put(mgr_rec_t* record);
// Walks the managers in registration order: fn(record, arg) for each; stops at a non-zero result.
int mgr_each(int (*fn)(mgr_rec_t* record, void* arg), void* arg);
int mgr_count();

// The runtime's file-system set-up: global lock, the context, "/", "/dev" and "/dev/null".
int fs_runtime_init();

namespace posix {

// The errno word (runtime numbering).
uint32_t* get_errno_addr();
int get_errno();
void set_errno(int number);

struct DIR_ {
    int fd;
    uint32_t reserved[2];
    vfs_dirent_t* entry;
};

int open(const char* path, uint32_t flags, uint32_t mode);
int creat(const char* path, uint32_t mode);
int close(int fd);
int32_t read(int fd, void* buffer, int32_t length);
int32_t write(int fd, const void* buffer, int32_t length);
int32_t lseek(int fd, int32_t offset, int whence);
int fstat(int fd, vfs_stat_t* st);
int stat(const char* path, vfs_stat_t* st);
int isatty(int fd);
int mkdir(const char* path, uint32_t mode);
int rmdir(const char* path);
int unlink(const char* path);
int rename(const char* from, const char* to);
int path_msg19(const char* path, uint32_t* block);
int fcntl(int fd, int command, uint32_t argument);
int dup(int fd);
DIR_* opendir(const char* path);
vfs_dirent_t* readdir(DIR_* dir);
int closedir(DIR_* dir);
int rewinddir(DIR_* dir);

// The open file behind a descriptor with a reference taken (nullptr with errno set), for layers
// that need the per-open value (isatty, the device layer).
open_file_t* fd_lookup(int fd);
void file_put(open_file_t* file);

} // namespace posix

// A list of records (managers, devices) in registration order, changed under the global lock.
struct vfs_list_t {
    vfs_node_t* first = nullptr;
    vfs_node_t* last = nullptr;
    uint32_t changes = 0;
    uint16_t count = 0;
};
void vfs_list_append(vfs_list_t* list, vfs_node_t* node); // under the lock
void vfs_list_remove(vfs_list_t* list, vfs_node_t* node); // under the lock
inline vfs_node_t* vfs_list_next(const vfs_node_t* node) { return reinterpret_cast<vfs_node_t*>(node->next); }
