#!/usr/bin/env python3
"""The guest's initramfs for tests/peers/run: busybox, the kernel modules the checks need (with
what they depend on, in loading order, decompressed) and the init script, as a newc cpio archive.

usage: mkinitramfs.py KERNEL_ROOT BUSYBOX INIT OUT [HOST_FILE...]
KERNEL_ROOT is where Debian's kernel package was unpacked (lib/modules/VERSION/... below it); each
HOST_FILE (a program of the host and the libraries it loads) goes in at its own path."""
import lzma
import os
import stat
import sys

# What the guest loads: the USB host controller, the storage driver and the disk, the FAT file
# system with its code pages, the SCSI generic driver for sg_raw, the CD-ROM driver and ISO 9660, the
# webcam's video and audio class drivers.
WANTED = ["xhci-pci", "usb-storage", "crct10dif-generic", "crct10dif-pclmul", "crc64-rocksoft-generic", "sd_mod", "sg",
          "vfat", "nls_cp437", "nls_ascii", "nls_iso8859-1", "nls_utf8", "sr_mod", "isofs", "uvcvideo",
          "snd-usb-audio"]


def modules_dir(root):
    base = os.path.join(root, "lib", "modules")
    versions = sorted(os.listdir(base))
    if not versions:
        sys.exit("no kernel modules under " + base)
    return os.path.join(base, versions[-1])


def index_modules(mdir):
    found = {}
    for dirpath, _, files in os.walk(mdir):
        for f in files:
            if f.endswith((".ko", ".ko.xz")):
                name = f.split(".ko")[0]
                found[name.replace("_", "-")] = os.path.join(dirpath, f)
    return found


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    return lzma.decompress(data) if path.endswith(".xz") else data


def depends(data):
    at = data.find(b"depends=")
    if at < 0:
        return []
    end = data.find(b"\0", at)
    text = data[at + len("depends="):end].decode()
    return [d for d in text.split(",") if d]


def ordered(found, wanted):
    order, seen = [], set()

    def visit(name):
        key = name.replace("_", "-")
        if key in seen:
            return
        seen.add(key)
        if key not in found:
            return  # built into the kernel
        for d in depends(load(found[key])):
            visit(d)
        order.append(key)

    for w in wanted:
        visit(w)
    return order


class cpio:
    def __init__(self, out):
        self.out = out
        self.ino = 1

    def entry(self, name, mode, data=b""):
        head = "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X" % (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0)
        self.ino += 1
        blob = head.encode() + name.encode() + b"\0"
        blob += b"\0" * (-len(blob) % 4)
        blob += data + b"\0" * (-len(data) % 4)
        self.out.write(blob)

    def end(self):
        self.entry("TRAILER!!!", 0)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    root, busybox, init, out = sys.argv[1:5]
    extra = sys.argv[5:]
    found = index_modules(modules_dir(root))
    order = ordered(found, WANTED)
    with open(out, "wb") as f:
        c = cpio(f)
        for d in ["bin", "dev", "proc", "sys", "mnt", "tmp", "lib", "lib/modules"]:
            c.entry(d, stat.S_IFDIR | 0o755)
        with open(busybox, "rb") as b:
            c.entry("bin/busybox", stat.S_IFREG | 0o755, b.read())
        with open(init, "rb") as i:
            c.entry("init", stat.S_IFREG | 0o755, i.read())
        made = set()
        for path in extra:
            real = os.path.realpath(path)
            parts = path.strip("/").split("/")
            for k in range(1, len(parts)):
                d = "/".join(parts[:k])
                if d not in made and d not in ("bin", "lib"):
                    made.add(d)
                    c.entry(d, stat.S_IFDIR | 0o755)
            with open(real, "rb") as h:
                c.entry(path.strip("/"), stat.S_IFREG | 0o755, h.read())
        for n, name in enumerate(order):
            c.entry("lib/modules/%02d-%s.ko" % (n, name), stat.S_IFREG | 0o644, load(found[name]))
        c.end()
    print("initramfs: %s (%d modules: %s)" % (out, len(order), " ".join(order)))


main()
