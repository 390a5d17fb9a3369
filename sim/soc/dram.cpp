// The camera's 128 MB of DRAM: one shared memory file mapped once, wherever the system puts it.
//
// The mapping takes a null hint, so it never lands on the address sanitizer's shadow; the
// physical address of a byte is its offset in the window plus DRAM_PHYS_BASE.
#include "sim/soc/dram.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <mutex>

#include "sim/soc/regs.h"

namespace sim {
namespace {

struct dram_state {
    std::mutex lock;
    std::atomic<uint8_t*> base{nullptr};
    int fd = -1;
};

dram_state& state()
{
    static dram_state s;
    return s;
}

[[noreturn]] void dram_fatal(const char* what)
{
    std::fprintf(stderr, "dram: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

// Caller holds the lock.
void map_locked(dram_state& s)
{
    if (s.base)
        return;
    if (s.fd < 0) {
        s.fd = memfd_create("dashcam-dram", MFD_CLOEXEC);
        if (s.fd < 0)
            dram_fatal("cannot create the memory file");
        if (ftruncate(s.fd, DRAM_SIZE) != 0)
            dram_fatal("cannot size the memory file");
    }
    void* p = mmap(nullptr, DRAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
    if (p == MAP_FAILED)
        dram_fatal("cannot map the window");
    s.base.store(static_cast<uint8_t*>(p), std::memory_order_release);
}

inline uint8_t* window()
{
    auto& s = state();
    uint8_t* b = s.base.load(std::memory_order_acquire);
    if (b)
        return b;
    std::lock_guard g(s.lock);
    map_locked(s);
    return s.base.load(std::memory_order_relaxed);
}

} // namespace

bool dram_use_file(const char* path)
{
    auto& s = state();
    std::lock_guard g(s.lock);
    if (s.base) {
        std::fprintf(stderr, "dram: window already mapped, cannot move it to %s\n", path);
        return false;
    }
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "dram: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    if (ftruncate(fd, DRAM_SIZE) != 0) {
        std::fprintf(stderr, "dram: cannot size %s: %s\n", path, std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = fd;
    return true;
}

void dram_map() { window(); }

void dram_clear()
{
    auto& s = state();
    uint8_t* b = window();
    // Punching the whole file drops its pages; the mapping then reads zeros. A file system
    // without hole punching gets the slow way.
    if (fallocate(s.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, DRAM_SIZE) != 0)
        std::memset(b, 0, DRAM_SIZE);
}

uint8_t* dram_base() { return window(); }

int dram_fd()
{
    window();
    return state().fd;
}

} // namespace sim

void* dram_virt(uint32_t phys)
{
    if (phys < DRAM_PHYS_BASE || phys - DRAM_PHYS_BASE >= DRAM_SIZE) {
        std::fprintf(stderr, "dram: physical address 0x%08x is outside DRAM\n", phys);
        return nullptr;
    }
    return sim::window() + (phys - DRAM_PHYS_BASE);
}

uint32_t dram_phys_or_zero(const void* ptr)
{
    // Compared as integers: the pointer may belong to any object.
    const auto pi = reinterpret_cast<uintptr_t>(ptr);
    const auto bi = reinterpret_cast<uintptr_t>(sim::window());
    return pi < bi || pi - bi >= DRAM_SIZE ? 0 : DRAM_PHYS_BASE + uint32_t(pi - bi);
}

uint32_t dram_phys(const void* ptr)
{
    const uint32_t phys = dram_phys_or_zero(ptr);
    if (phys == 0)
        std::fprintf(stderr, "dram: host address %p is outside the DRAM window\n", ptr);
    return phys;
}

bool dram_contains(uint32_t phys, size_t len)
{
    if (phys < DRAM_PHYS_BASE)
        return false;
    size_t off = phys - DRAM_PHYS_BASE;
    return off <= DRAM_SIZE && len <= DRAM_SIZE - off;
}
