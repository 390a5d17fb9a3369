// Host file requests: one static 1280-byte buffer for the request and its reply, one request in
// flight, host error numbers turned into the runtime's.
#include "src/comsvc/hostlink/hostfs_client.h"

#include <array>
#include <cstring>

#include "src/comsvc/devfs/devfs.h"
#include "src/comsvc/hostlink/abs_layer.h"
#include "src/comsvc/hostlink/hl_bytes.h"
#include "src/comsvc/hostlink/hl_transport.h"
#include "src/comsvc/hostlink/rt_core.h"

namespace {

// Turns file messages into requests of 32-bit words and strings, sends them to the host and
// unpacks the answers. A mount call asks the host for a handle, registers hostfs_handler for the
// path and records the mount. Later messages reach that handler, which takes the lock and leaves
// the work to a switch on the operation. Request and reply share one buffer, so the semaphore
// stays held from the first word built to the last reply byte read. hostfs_mount creates that
// semaphore and therefore has to run before a message is handled.
struct hostfs_mount_t {
    uint32_t handle;
    uint32_t mount_id;
    uint32_t path_len;
    // The pointer from the mount table is kept as it is, so the string must live as long as the
    // mount.
    const char* path;
};

constexpr int MOUNTS_MAX = 4;

struct hostfs_state_t {
    bool initialised;
    // Set only while the first mount call creates the lock. A call that finds it set gets
    // RT_EBUSY, since there is no semaphore to wait on yet.
    bool in_progress;
    int mounts;
    ID lock;
    std::array<hostfs_mount_t, MOUNTS_MAX> mount;
};

hostfs_state_t hs;
// The reply overwrites the request here, so a loop that sends several requests has to build each
// one from the start.
std::array<uint8_t, HOSTFS_BUF> buf;

const hostfs_mount_entry_t DEFAULT_TABLE[] = {{"/host", 0, 0}, {nullptr, 0, 0}};

// A request under construction in the static buffer; refuses to grow past it.
struct req_builder {
    size_t at = 0;
    // Stays set once a field did not fit. The refused field leaves "at" unchanged, so the length
    // still looks valid and callers that add a path must check this flag before sending.
    bool overflow = false;
    void word(uint32_t v)
    {
        if (at + 4 > buf.size()) {
            overflow = true;
            return;
        }
        hl_put32(buf.data() + at, v);
        at += 4;
    }
    void bytes(const void* p, size_t n)
    {
        if (at + n > buf.size()) {
            overflow = true;
            return;
        }
        std::memcpy(buf.data() + at, p, n);
        at += n;
    }
    // The terminating null goes along; in a rename it is what separates the two paths.
    void path(const char* p) { bytes(p, std::strlen(p) + 1); }
    // Rounds up to whole words and clears the padding: 21 bytes become 24 with three zero bytes,
    // so remains of an earlier message are not sent.
    size_t length()
    {
        const size_t n = (at + 3) & ~size_t(3);
        if (n > buf.size())
            overflow = true;
        else
            std::memset(buf.data() + at, 0, n - at);
        return n;
    }
};

// The path below the mount: the caller's path with the mount path removed.
const char* rel_path(const hostfs_mount_t& m, uintptr_t w)
{
    // With the mount "/host", "/host/a.txt" becomes "/a.txt" and "/host" becomes an empty string.
    // A path that does not begin with the mount path is passed on unchanged.
    const char* p = reinterpret_cast<const char*>(w);
    if (std::strncmp(p, m.path, m.path_len) == 0)
        p += m.path_len;
    return p;
}

// Sends the full mount path, not a relative one. The first reply word is the handle that later
// requests carry as their second word; *handle is written only on success.
int do_mount_request(const hostfs_mount_entry_t& e, uint32_t* handle)
{
    req_builder r;
    r.word(HOSTFS_MOUNT);
    r.word(e.mount_id);
    r.path(e.path);
    const size_t n = r.length();
    if (r.overflow)
        return -1;
    if (hostfs_call(n) != 0)
        return -1;
    *handle = hl_get32(buf.data());
    return 0;
}

int handle_locked(mgr_msg_t* msg)
{
    // The slot number sits in bits 8 to 15, where hostfs_mount put it when registering.
    const size_t index = (msg->w[1] >> 8) & 0xff;
    const auto op = msg->w[0];
    if (index >= size_t(hs.mounts))
        return RT_ENOENT;
    const hostfs_mount_t& m = hs.mount[index];
    req_builder r;
    switch (op) {
    case MSG_OPEN: {
        r.word(HOSTFS_OPEN);
        r.word(m.handle);
        r.word(uint32_t(msg->w[3]));
        r.word(uint32_t(msg->w[4]));
        // Four words precede the path, so it may have up to 1263 characters: 16 + 1263 + 1 fills
        // the 1280 bytes exactly.
        r.path(rel_path(m, msg->w[2]));
        const size_t n = r.length();
        if (r.overflow)
            return RT_ENAMETOOLONG;
        if (int e = hostfs_call(n))
            return e;
        *reinterpret_cast<uintptr_t*>(msg->w[5]) = hl_get32(buf.data());
        return 0;
    }
    case MSG_CLOSE:
        r.word(HOSTFS_CLOSE);
        r.word(m.handle);
        r.word(uint32_t(msg->w[2]));
        r.word(uint32_t(msg->w[3]));
        // The host's answer is ignored: a close succeeds for the caller even when the link fails.
        hostfs_call(r.length());
        return 0;
    case MSG_READ: {
        auto* f = reinterpret_cast<open_file_t*>(msg->w[6]);
        auto* out = reinterpret_cast<uint8_t*>(msg->w[4]);
        auto* len = reinterpret_cast<int32_t*>(msg->w[5]);
        int32_t left = *len, done = 0;
        uint32_t pos = open_file_pos(f);
        while (left > 0) {
            // Sizes the reply as one count word plus the data rounded up to words, between 28 and
            // 1280 bytes. A read of 3000 bytes asks for 1276, 1276 and 448.
            size_t rb = (size_t(left) + 7) & ~size_t(3);
            rb = rb < 28 ? 28 : (rb > HOSTFS_BUF ? HOSTFS_BUF : rb);
            const uint32_t ask = uint32_t(left) < rb - 4 ? uint32_t(left) : uint32_t(rb - 4);
            req_builder q;
            q.word(HOSTFS_READ);
            q.word(m.handle);
            q.word(uint32_t(msg->w[2]));
            q.word(uint32_t(msg->w[3]));
            q.word(pos);
            q.word(ask);
            if (int e = hostfs_call(q.length()))
                return e;
            // The host's count is bounded by what was asked: never copied past the buffer.
            uint32_t got = hl_get32(buf.data());
            if (got > ask)
                return RT_EIO;
            std::memcpy(out + done, buf.data() + 4, got);
            done += int32_t(got);
            left -= int32_t(got);
            pos += got;
            // Fewer bytes than asked for means the host has no more for now; the read ends with
            // what was gathered.
            if (got < ask)
                break;
        }
        *len = done;
        // Length and position are updated only after the loop, so an error in a later round leaves
        // both as they were.
        open_file_set_pos(f, pos);
        return 0;
    }
    case MSG_WRITE: {
        auto* f = reinterpret_cast<open_file_t*>(msg->w[6]);
        const auto* in = reinterpret_cast<const uint8_t*>(msg->w[4]);
        auto* len = reinterpret_cast<int32_t*>(msg->w[5]);
        int32_t left = *len, done = 0;
        uint32_t pos = open_file_pos(f);
        while (left > 0) {
            // Here the data shares the buffer with six request words, which leaves 1256 bytes a
            // round: 3000 bytes go out as 1256, 1256 and 488.
            size_t cb = (size_t(left) + 27) & ~size_t(3);
            cb = cb < 28 ? 28 : (cb > HOSTFS_BUF ? HOSTFS_BUF : cb);
            const uint32_t chunk = uint32_t(left) < cb - 24 ? uint32_t(left) : uint32_t(cb - 24);
            req_builder q;
            q.word(HOSTFS_WRITE);
            q.word(m.handle);
            q.word(uint32_t(msg->w[2]));
            q.word(uint32_t(msg->w[3]));
            q.word(pos);
            q.word(chunk);
            q.bytes(in + done, chunk);
            if (int e = hostfs_call(q.length()))
                return e;
            const uint32_t put = hl_get32(buf.data());
            if (put > chunk)
                return RT_EIO;
            done += int32_t(put);
            left -= int32_t(put);
            pos += put;
            if (put < chunk)
                break;
        }
        *len = done;
        open_file_set_pos(f, pos);
        return 0;
    }
    case MSG_STAT:
    case MSG_FSTAT: {
        r.word(HOSTFS_STAT);
        r.word(m.handle);
        // Both forms use one command. A zero word followed by a path asks by name; otherwise that
        // word is the host's number for the open file.
        if (op == MSG_STAT) {
            r.word(0);
            r.path(rel_path(m, msg->w[2]));
        } else {
            r.word(uint32_t(msg->w[2]));
        }
        const size_t n = r.length();
        if (r.overflow)
            return RT_ENAMETOOLONG;
        if (int e = hostfs_call(n))
            return e;
        auto* st = reinterpret_cast<vfs_stat_t*>(msg->w[3]);
        for (int i = 0; i < 10; ++i)
            st->word[i] = hl_get32(buf.data() + 4 * i);
        return 0;
    }
    case MSG_ACCESS:
        r.word(HOSTFS_ACCESS);
        r.word(m.handle);
        r.word(uint32_t(msg->w[3]));
        r.path(rel_path(m, msg->w[2]));
        break;
    case MSG_READDIR: {
        auto* f = reinterpret_cast<open_file_t*>(msg->w[6]);
        auto* out = reinterpret_cast<uint8_t*>(msg->w[4]);
        auto* len = reinterpret_cast<int32_t*>(msg->w[5]);
        int32_t filled = 0;
        // Fetches one entry per request while another 24 bytes fit: a length of 100 takes four
        // entries and returns 96.
        while (filled + 24 <= *len) {
            req_builder q;
            q.word(HOSTFS_READDIR);
            q.word(m.handle);
            q.word(uint32_t(msg->w[2]));
            q.word(open_file_pos(f));
            const int e = hostfs_call(q.length());
            // The host reports the end of the directory as this error, so it ends the loop and the
            // entries so far are returned.
            if (e == RT_ENOENT)
                break;
            if (e)
                return e;
            // Cleared first, so the name stays null-terminated after at most size - 1 characters
            // are copied.
            vfs_dirent_t ent{};
            ent.inode = hl_get32(buf.data());
            ent.reclen = 24;
            const size_t nlen = strnlen(reinterpret_cast<const char*>(buf.data() + 8), sizeof ent.name - 1);
            std::memcpy(ent.name, buf.data() + 8, nlen);
            std::memcpy(out + filled, &ent, sizeof ent);
            filled += 24;
            open_file_set_pos(f, open_file_pos(f) + 24);
        }
        *len = filled;
        return 0;
    }
    case MSG_DIRNAME: {
        r.word(HOSTFS_DIRPATH);
        r.word(m.handle);
        r.word(uint32_t(msg->w[2]));
        if (int e = hostfs_call(r.length()))
            return e;
        const size_t room = msg->w[4];
        const size_t n = strnlen(reinterpret_cast<const char*>(buf.data()), buf.size() - 1);
        // The terminating null counts: a four-character path needs room for five.
        if (n + 1 > room)
            return RT_ERANGE;
        std::memcpy(reinterpret_cast<char*>(msg->w[3]), buf.data(), n);
        reinterpret_cast<char*>(msg->w[3])[n] = 0;
        return 0;
    }
    case 11:
        r.word(HOSTFS_CMD10);
        r.word(m.handle);
        r.word(uint32_t(msg->w[2]));
        r.word(0);
        break;
    case 12:
        r.word(HOSTFS_CMD11);
        r.word(m.handle);
        r.word(uint32_t(msg->w[2]));
        r.word(uint32_t(msg->w[3]));
        break;
    case MSG_UNLINK:
        r.word(HOSTFS_UNLINK);
        r.word(m.handle);
        r.path(rel_path(m, msg->w[2]));
        break;
    case MSG_RENAME:
        r.word(HOSTFS_RENAME);
        r.word(m.handle);
        r.path(rel_path(m, msg->w[2]));
        r.path(rel_path(m, msg->w[3]));
        break;
    // Cases 16 and 17 share a command: 16 sends 0 and a path, 17 sends w[2] in place of the 0 and
    // no path.
    case 16:
        r.word(HOSTFS_CMD14);
        r.word(m.handle);
        r.word(0);
        r.word(uint32_t(msg->w[3]));
        r.path(rel_path(m, msg->w[2]));
        break;
    case 17:
        r.word(HOSTFS_CMD14);
        r.word(m.handle);
        r.word(uint32_t(msg->w[2]));
        r.word(uint32_t(msg->w[3]));
        break;
    case MSG_PATH19: {
        const auto* block = reinterpret_cast<const uint32_t*>(msg->w[3]);
        r.word(HOSTFS_PATH19);
        r.word(m.handle);
        // The flag tells the host whether two more words follow: the path starts at byte 20 with a
        // block and at byte 12 without.
        r.word(block ? 0 : 1);
        if (block) {
            r.word(block[0]);
            r.word(block[1]);
        }
        r.path(rel_path(m, msg->w[2]));
        break;
    }
    case MSG_MKDIR:
        r.word(HOSTFS_MKDIR);
        r.word(m.handle);
        r.word(uint32_t(msg->w[3]));
        r.path(rel_path(m, msg->w[2]));
        break;
    case MSG_RMDIR:
        r.word(HOSTFS_RMDIR);
        r.word(m.handle);
        r.path(rel_path(m, msg->w[2]));
        break;
    case 9:
    case 18:
    // Nothing is sent for a seek, because reads and writes carry the file position in their
    // requests.
    case MSG_SEEK: return 0;
    default: return RT_ENOTSUP;
    }
    // Cases that break out of the switch share this send; they have only a status to return.
    const size_t n = r.length();
    if (r.overflow)
        return RT_ENAMETOOLONG;
    return hostfs_call(n);
}

} // namespace

int hostfs_call(size_t length)
{
    int rc = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        rc = hl_call(HL_HOST_FILES, length, buf.data(), HOSTFS_BUF, buf.data());
        // Results within 1280 either way count as answered. Anything outside is sent once more,
        // then converted as a link error.
        if (rc >= -int(HOSTFS_BUF) && rc <= int(HOSTFS_BUF))
            break;
    }
    if (rc >= 0)
        return 0;
    if (rc >= -int(HOSTFS_BUF)) {
        // An error reply without its error word is a broken answer.
        const int number = rc <= -4 ? int(hl_get32(buf.data())) : 5;
        return errno_convert(number, 2);
    }
    return errno_convert(rc, 2);
}

int hostfs_handler(mgr_msg_t* msg)
{
    if (!msg)
        return RT_ENOTSUP;
    const auto op = msg->w[0];
    if (op == 4 || op == 13 || op > 22)
        return RT_ENOTSUP;
    // Held for the whole message, including the many rounds of a long read or write.
    abs_wai_sem(hs.lock);
    const int rc = handle_locked(msg);
    abs_sig_sem(hs.lock);
    return rc;
}

int hostfs_mount(const hostfs_mount_entry_t* table)
{
    {
        rt_crit_guard cs;
        if (hs.in_progress)
            return RT_EBUSY;
        if (!hs.initialised)
            hs.in_progress = true;
    }
    if (hs.in_progress) {
        hs.lock = abs_cre_sem(1, 1);
        abs_wai_sem(hs.lock);
        // Set before in_progress is cleared, so no caller can find both false and create the lock
        // a second time.
        hs.initialised = true;
        hs.mounts = 0;
        hs.mount = {};
        hs.in_progress = false;
    } else {
        abs_wai_sem(hs.lock);
    }
    if (!table)
        table = DEFAULT_TABLE;
    for (const hostfs_mount_entry_t* e = table; e->path; ++e) {
        if (e->path[0] != '/')
            continue;
        hostfs_mount_t* same = nullptr;
        for (int i = 0; i < hs.mounts; ++i) {
            if (std::strcmp(hs.mount[i].path, e->path) == 0)
                same = &hs.mount[i];
        }
        // Mounting a known path again only renews its handle; if the host refuses, the old one
        // stays.
        if (same) {
            uint32_t h = 0;
            if (do_mount_request(*e, &h) == 0) {
                same->handle = h;
                same->mount_id = e->mount_id;
            }
            continue;
        }
        if (hs.mounts >= 1) {
            abs_sig_sem(hs.lock);
            return -1;
        }
        uint32_t h = 0;
        if (do_mount_request(*e, &h) != 0)
            continue;
        // The mask keeps a wide ID out of the slot bits: ID 0x105 in slot 0 gives 0x005, where
        // unmasked it would select slot 1.
        const uint32_t priv = (e->mount_id & 0xff) | (uint32_t(hs.mounts) << 8);
        // The handler can be called from here on, but it waits on the lock until the slot below is
        // filled.
        if (mgr_register(e->path, priv, hostfs_handler) == 0) {
            abs_sig_sem(hs.lock);
            return -1;
        }
        hs.mount[hs.mounts++] = {h, e->mount_id, uint32_t(std::strlen(e->path)), e->path};
    }
    abs_sig_sem(hs.lock);
    return 0;
}

// A fresh boot starts without mounts (tests power the machine on many times in one process).
void hostfs_forget()
{
    // Clearing "initialised" too makes the next hostfs_mount create a new lock.
    hs = hostfs_state_t{};
}
