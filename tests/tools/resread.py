#!/usr/bin/env python3
"""An independent reader of the camera's OSD resources (fonts.bin, strings.bin, bitmaps.bin).

  resread.py check DIR                      checks every header, table, glyph page, string and
                                            bitmap; prints a summary, exit status 1 on a fault
  resread.py text DIR LANG ID               prints the string's text (UTF-8)
  resread.py render DIR LANG ID HEIGHT OUT  renders the string's first line in the font of that
                                            height as a PGM: 0 background, 128 outline, 255 text
  resread.py bitmap DIR SET ID OUT          decodes a bitmap into a PGM of its colour indexes

Written from the file layouts alone; it shares no code with the camera.
"""
import struct
import sys


def u16(b, o):
    return struct.unpack_from("<H", b, o)[0]


def u32(b, o):
    return struct.unpack_from("<I", b, o)[0]


class Fault(Exception):
    pass


def need(cond, why):
    if not cond:
        raise Fault(why)


def read_fonts(path):
    b = open(path, "rb").read()
    need(u16(b, 0) == 0x1234 and u16(b, 4) == 146 and u16(b, 6) == 24 and u16(b, 130) == 48, "fonts.bin header")
    pages_n, fonts_n = u16(b, 128), u16(b, 132)
    fonts, pages = [], []
    for i in range(fonts_n):
        o = 146 + 48 * i
        h, fp, lp, fc, lc = struct.unpack_from("<5H", b, o)
        name = b[o + 10:o + 34].split(b"\0")[0].decode()
        need(fp <= lp < pages_n and fc <= lc, "font entry %d" % i)
        fonts.append(dict(height=h, first_page=fp, last_page=lp, first=fc, last=lc, name=name))
    base = 146 + 48 * fonts_n
    for i in range(pages_n):
        o = base + 24 * i
        bpp, _, _, height = b[o], b[o + 1], b[o + 2], b[o + 3]
        pitch, first, last = struct.unpack_from("<3H", b, o + 4)
        off, size = u32(b, o + 12), u32(b, o + 20)
        need(bpp == 2 and off + size <= len(b), "page %d entry" % i)
        n = last - first + 2
        xs = struct.unpack_from("<%dH" % n, b, off)
        need(all(xs[k] <= xs[k + 1] for k in range(n - 1)), "page %d columns" % i)
        need(xs[-1] <= pitch * 4 and 2 * n + pitch * height <= size, "page %d size" % i)
        pages.append(dict(height=height, pitch=pitch, first=first, last=last, x=xs,
                          rows=b[off + 2 * n:off + 2 * n + pitch * height]))
    for f in fonts:
        for p in range(f["first_page"] + 1, f["last_page"] + 1):
            need(pages[p]["first"] > pages[p - 1]["last"], "pages of %s in order" % f["name"])
    return fonts, pages


def read_strings(path):
    b = open(path, "rb").read()
    need(u16(b, 0) == 0x3456 and u16(b, 4) == 32, "strings.bin header")
    count, per = u16(b, 6), u32(b, 8)
    tables = []
    for t in range(count):
        area, off = u32(b, 32 + 4 * t), u32(b, 32 + 4 * (count + t))
        need(off + 4 * per + area <= len(b), "table %d place" % t)
        a = b[off + 4 * per:off + 4 * per + area]
        need(len(a) >= 2 and a[-2:] == b"\0\0", "table %d ends in NUL" % t)
        texts = []
        for i in range(per):
            so = u32(b, off + 4 * i)
            need(so % 2 == 0 and so < area, "string %d of table %d" % (i, t))
            if so == 0 and t > 0:
                texts.append(None)
                continue
            end = so
            while a[end:end + 2] != b"\0\0":
                end += 2
            texts.append(a[so:end].decode("utf-16-le"))
        tables.append(texts)
    return tables


def text_of(tables, lang, sid):
    s = tables[lang][sid]
    return tables[0][sid] if s is None else s


def read_bitmaps(path):
    b = open(path, "rb").read()
    need(u16(b, 0) == 0x2345 and u16(b, 4) == 32 and u16(b, 6) == 16, "bitmaps.bin header")
    sets, per = u16(b, 8), u16(b, 10)
    out = []
    for s in range(sets):
        row = []
        for i in range(per):
            off, size = struct.unpack_from("<2I", b, 32 + 16 * (s * per + i))
            if size == 0:
                row.append(None)
                continue
            need(off + size <= len(b) and size >= 16, "bitmap %d/%d place" % (s, i))
            flags, bpp, w, h = b[off], b[off + 1], u16(b, off + 2), u16(b, off + 4)
            key, dsize = u32(b, off + 8), u32(b, off + 12)
            need(bpp == 8 and 16 + dsize <= size, "bitmap %d/%d header" % (s, i))
            row.append(dict(flags=flags, w=w, h=h, key=key, pixels=decode_rle(b[off + 16:off + 16 + dsize], w, h)))
        out.append(row)
    return out


def decode_rle(d, w, h):
    px, at = [], 0
    for _ in range(h):
        line = []
        while len(line) < w:
            need(at < len(d), "run-length data cut short")
            c = d[at]
            at += 1
            n = (c & 0x7F) + 1
            need(len(line) + n <= w, "run past its row")
            if c & 0x80:
                line += list(d[at:at + n])
                at += n
            else:
                line += [d[at]] * n
                at += 1
        px.append(line)
    return px


def glyph(fonts, pages, height, ch):
    for f in fonts:
        if f["height"] != height or not f["first"] <= ch <= f["last"]:
            continue
        for p in range(f["first_page"], f["last_page"] + 1):
            pg = pages[p]
            if pg["first"] <= ch <= pg["last"]:
                x0, x1 = pg["x"][ch - pg["first"]], pg["x"][ch - pg["first"] + 1]
                if x1 > x0:
                    return pg, x0, x1 - x0
    return None


def render(fonts, pages, height, text):
    cols = []
    for ch in text:
        g = glyph(fonts, pages, height, ord(ch))
        if g is None:
            continue
        pg, x0, w = g
        for k in range(w):
            c = x0 + k
            cols.append([(pg["rows"][r * pg["pitch"] + c // 4] >> (6 - 2 * (c % 4))) & 3 for r in range(height)])
    width = max(1, len(cols))
    return [[cols[x][y] if x < len(cols) else 0 for x in range(width)] for y in range(height)]


def write_pgm(path, rows, levels):
    h, w = len(rows), len(rows[0])
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n255\n" % (w, h))
        f.write(bytes(levels[v] if levels else v for r in rows for v in r))


def main(argv):
    cmd, d = argv[1], argv[2]
    try:
        if cmd == "check":
            fonts, pages = read_fonts(d + "/fonts.bin")
            tables = read_strings(d + "/strings.bin")
            bmps = read_bitmaps(d + "/bitmaps.bin")
            print("fonts %d pages %d languages %d strings %d sets %d bitmaps %d" % (
                len(fonts), len(pages), len(tables), len(tables[0]), len(bmps), len(bmps[0])))
            print("heights " + " ".join("%d:%s:%d-%d" % (f["height"], f["name"], f["first_page"], f["last_page"])
                                        for f in fonts))
        elif cmd == "text":
            print(text_of(read_strings(d + "/strings.bin"), int(argv[3]), int(argv[4])))
        elif cmd == "render":
            fonts, pages = read_fonts(d + "/fonts.bin")
            text = text_of(read_strings(d + "/strings.bin"), int(argv[3]), int(argv[4]))
            write_pgm(argv[6], render(fonts, pages, int(argv[5]), text), {0: 0, 1: 255, 2: 128, 3: 0})
        elif cmd == "bitmap":
            b = read_bitmaps(d + "/bitmaps.bin")[int(argv[3])][int(argv[4], 0)]
            need(b is not None, "no such bitmap")
            write_pgm(argv[5], b["pixels"], None)
        else:
            print(__doc__)
            return 2
    except Fault as e:
        print("resread: %s" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
