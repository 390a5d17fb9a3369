// Paths: drive prefix, separators, "." and "..", walking the directories to the last element.
#include "sim/fat/fat_internal.h"

namespace fat {

// The cast keeps bytes from 0x80 up from being sign-extended: 0xE9 becomes 0x00E9, not 0xFFE9.
u16string widen_ascii(const char* s)
{
    u16string out;
    while (*s)
        out.push_back(uint8_t(*s++));
    return out;
}

// Splits "D:\A\\b\" into a drive, absolute set and the parts A and b; doubled and trailing
// separators add none. Dots are kept as parts for the walk to handle.
int split_path(const u16string& p, Path& out)
{
    out = Path{};
    if (p.empty())
        return fail(PF_EINVAL);
    if (p.size() > size_t(PF_MAX_PATH))
        return fail(PF_ENAMETOOLONG);
    size_t i = 0;
    if (p.size() >= 2 && p[1] == ':') {
        // A unit outside ASCII is replaced by 0, so 0x0144 cannot pass as D through its low byte.
        out.drive = pf_drive_index(p[0] < 0x80 ? p[0] : 0);
        if (out.drive < 0)
            return fail(PF_ENODRIVE);
        i = 2;
    } else {
        out.drive = current_drive();
    }
    out.absolute = i < p.size() && (p[i] == '\\' || p[i] == '/');
    u16string part;
    // Runs one step past the last unit so the final part is stored too.
    for (; i <= p.size(); ++i) {
        if (i == p.size() || p[i] == '\\' || p[i] == '/') {
            if (!part.empty()) {
                if (part.size() > size_t(PF_MAX_NAME))
                    return fail(PF_ENAMETOOLONG);
                out.parts.push_back(part);
                part.clear();
            }
        } else {
            part.push_back(p[i]);
        }
    }
    return 0;
}

namespace {

bool is_dot(const u16string& s) { return s.size() == 1 && s[0] == '.'; }
bool is_dotdot(const u16string& s) { return s.size() == 2 && s[0] == '.' && s[1] == '.'; }

// Goes down one element; cluster 0 stands for the root.
int step(Volume& v, uint32_t dir, const u16string& part, uint32_t* out)
{
    if (is_dot(part)) {
        *out = dir;
        return 0;
    }
    // The root has no ".." entry, so going up from it stays there.
    if (is_dotdot(part) && dir == 0) {
        *out = 0;
        return 0;
    }
    Found f;
    const int r = dir_lookup(v, dir, part, f);
    if (r < 0)
        return -1;
    if (r == 0)
        return fail(PF_ENOENT);
    return entry_dir_cluster(v, f, out);
}

} // namespace

// Walks to the directory holding the last element but does not look that element up, so it may
// name something yet to be created. Outputs are set only on success.
int resolve_parent(const u16string& p, Volume** vout, uint32_t* dir, u16string* last)
{
    Path path;
    if (split_path(p, path) != 0)
        return -1;
    Volume& v = vol(path.drive);
    if (ensure_mounted(v) != 0)
        return -1;
    uint32_t d = path.absolute ? 0 : v.cwd;
    // Written as i + 1 because size() - 1 would wrap around with no parts.
    for (size_t i = 0; i + 1 < path.parts.size(); ++i)
        if (step(v, d, path.parts[i], &d) != 0)
            return -1;
    *vout = &v;
    *dir = d;
    *last = path.parts.empty() ? u16string{} : path.parts.back();
    return 0;
}

int resolve(const u16string& p, Volume** vout, Found& f)
{
    u16string last;
    uint32_t dir;
    if (resolve_parent(p, vout, &dir, &last) != 0)
        return -1;
    Volume& v = **vout;
    // The root has no directory entry, so one is made up.
    if (last.empty() || ((is_dot(last) || is_dotdot(last)) && dir == 0)) {
        f = Found{};
        f.is_root = true;
        f.e = make_entry(PF_ATTR_DIR, 0, 0);
        return 0;
    }
    // Negative means a failure, 0 that the name is absent.
    const int r = dir_lookup(v, dir, last, f);
    if (r < 0)
        return -1;
    if (r == 0)
        return fail(PF_ENOENT);
    if (is_dotdot(last) || is_dot(last)) {
        uint32_t target;
        if (entry_dir_cluster(v, f, &target) != 0)
            return -1;
        // In a first-level directory ".." holds cluster 0, so it is turned into the same root
        // record as above.
        if (target == 0) {
            f = Found{};
            f.is_root = true;
            f.e = make_entry(PF_ATTR_DIR, 0, 0);
        }
    }
    return 0;
}

} // namespace fat
