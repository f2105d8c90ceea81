#!/usr/bin/env python3
"""Writes the fuzzers' seed corpus: fuzz/corpus/gemf (maps with the targets' four control bytes in
front) and fuzz/corpus/tiledb (small sqlitedb and MBTiles databases). Run from the repository root:
    python3 tools/fuzzseeds.py [REAL_FIXTURES_DIR]
The maps are small hand-packed ones that show each layout feature once, and the real maps of the
fixtures (the largest with its tiles cut short and its index rewritten to match). Files named
finding_* are inputs that once showed a fault (see tests/reliability/fuzz_findings_test.cc); this
script leaves them alone."""
import os, sqlite3, struct, sys

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
real = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "tests", "data", "real")
gemfdir = os.path.join(root, "fuzz", "corpus", "gemf")
dbdir = os.path.join(root, "fuzz", "corpus", "tiledb")


def be32(v): return struct.pack(">I", v & 0xFFFFFFFF)
def be64(v): return struct.pack(">Q", v)


def png(n, size=24): return (b"\x89PNG\r\n\x1a\n" + bytes([n & 255]) * size)[:size]
def jpg(n, size=24): return (b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes([n & 255]) * size)[:size]


def gemf(sources, ranges, tiles, emptyzero=False, reverse=False):
    """ranges: (zoom, minx, maxx, miny, maxy); tiles: {(zoom, x, y): bytes}."""
    h = be32(4) + be32(256) + be32(len(sources))
    for i, s in enumerate(sources):
        h += be32(i) + be32(len(s)) + s
    h += be32(len(ranges))
    slots = [(z, x, y) for (z, x0, x1, y0, y1) in ranges for x in range(x0, x1 + 1) for y in range(y0, y1 + 1)]
    start = len(h) + 32 * len(ranges)
    size = start + 12 * len(slots)
    entry = start
    for (z, x0, x1, y0, y1) in ranges:
        h += be32(z) + be32(x0) + be32(x1) + be32(y0) + be32(y1) + be32(0) + be64(entry)
        entry += 12 * (x1 - x0 + 1) * (y1 - y0 + 1)
    order = list(range(len(slots)))
    if reverse: order.reverse()
    offs, data = {}, b""
    for i in order:
        t = tiles.get(slots[i])
        if t is not None:
            offs[i] = size + len(data)
            data += t
    running = size
    for i, k in enumerate(slots):
        t = tiles.get(k)
        if t is not None:
            h += be64(offs[i]) + be32(len(t))
            running = offs[i] + len(t)
        else:
            h += be64(0 if emptyzero else running) + be32(0)
    return h + data, size


def control(settings=0x25, split=None, noprovider=False):
    flags = (1 if split is not None else 0) | (2 if noprovider else 0)
    at = split or 0
    return bytes([settings, flags, at >> 8 & 255, at & 255])


def shrinkreal(data, keep=24):
    """A real map with every tile cut to its first bytes and the index rewritten to match."""
    nsrc = struct.unpack(">I", data[8:12])[0]
    pos = 12
    for _ in range(nsrc):
        pos += 8 + struct.unpack(">I", data[pos + 4:pos + 8])[0]
    nr = struct.unpack(">I", data[pos:pos + 4])[0]
    pos += 4
    slots = 0
    for i in range(nr):
        z, x0, x1, y0, y1 = struct.unpack(">5I", data[pos + 32 * i:pos + 32 * i + 20])
        slots += (x1 - x0 + 1) * (y1 - y0 + 1)
    index = pos + 32 * nr
    out = bytearray(data[:index + 12 * slots])
    tail = b""
    for k in range(slots):
        e = index + 12 * k
        o, n = struct.unpack(">QI", data[e:e + 12])
        if n:
            t = data[o:o + min(n, keep)]
            out[e:e + 12] = be64(len(out) + len(tail)) + be32(len(t))
            tail += t
    return bytes(out) + tail


def maps():
    m = {}
    full = {(1, x, y): png(x * 2 + y) for x in range(2) for y in range(2)}
    m["one_range"], _ = gemf([b"P"], [(1, 0, 1, 0, 1)], full)
    holes = {(3, x, y): (png if (x + y) % 2 else jpg)(x * 4 + y, 16) for x in range(4) for y in range(4) if x < 2 or y == 3}
    m["holes"], _ = gemf([b"Holes"], [(3, 0, 3, 0, 3)], holes)
    m["zooms_sources"], _ = gemf([b"First", b"Second"], [(2, 1, 2, 1, 1), (0, 0, 0, 0, 0), (5, 7, 9, 3, 3)],
                                 {(2, 1, 1): png(1), (0, 0, 0): jpg(2), (5, 8, 3): png(3), (5, 9, 3): b"GIF89a-other"},
                                 emptyzero=True, reverse=True)
    m["high_zooms"], _ = gemf([b"Z"], [(19, 5, 5, 6, 7), (20, 1, 1, 1, 1), (21, 0, 1, 0, 0), (4, 0, 0, 0, 1)],
                              {(19, 5, 6): png(4), (20, 1, 1): png(5), (21, 0, 0): png(6), (4, 0, 1): jpg(7)})
    m["overlap"], _ = gemf([b"O"], [(2, 0, 2, 0, 0), (2, 1, 3, 0, 0)], {(2, 0, 0): png(8), (2, 3, 0): png(9)})
    m["no_ranges"], _ = gemf([b"Empty"], [], {})
    m["wide_sparse"], _ = gemf([b"W"], [(8, 100, 139, 200, 209)], {(8, 100, 200): png(1), (8, 139, 209): png(2), (8, 120, 205): jpg(3)})
    many = [(6, 4 * i, 4 * i + 2, i % 3, i % 3 + 1) for i in range(12)] + [(6, 0, 40, 2, 2)]
    m["many_ranges"], _ = gemf([b"M"], many, {(6, 4 * i + 1, i % 3): png(i, 12) for i in range(12)})
    m["checkerboard"], _ = gemf([b"C"], [(9, 0, 7, 0, 7)],
                                {(9, x, y): png(x * 8 + y, 8) for x in range(8) for y in range(8) if (x + y) % 2 == 0})
    seeds = {}
    for name, data in m.items():
        seeds[name] = control() + data
    seeds["checkerboard_strict"] = control(0x77) + m["checkerboard"]
    split, size = gemf([b"Split"], [(1, 0, 1, 0, 1)], full)
    seeds["split_at_tile"] = control(0x58, split=size + 24) + split
    seeds["split_no_provider"] = control(0x81, split=size, noprovider=True) + split
    for f in ("avnav_failed.gemf", "fr_mapnik_12.gemf", "testzoom4.gemf"):
        data = open(os.path.join(real, f), "rb").read()
        seeds["real_" + f[:-5]] = control() + (shrinkreal(data) if len(data) > 20000 else data)
    return seeds


def database(path, pagesize=512, info=True, journal=None, rows=(), schema=None, extra=()):
    if os.path.exists(path): os.remove(path)
    db = sqlite3.connect(path)
    db.execute("pragma page_size=%d" % pagesize)
    db.execute(schema or "create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s))")
    if info:
        db.execute("create table info (minzoom, maxzoom, a, b, c, provider)")
        db.execute("insert into info values (0, 0, 0, 0, 0, 'OpenStreetMap')")
    for r in rows:
        db.execute("insert into tiles values (?, ?, ?, 0, ?)", r)
    for sql in extra:
        db.execute(sql)
    db.commit()
    if journal:
        db.execute("pragma journal_mode=%s" % journal)
    db.execute("vacuum")
    db.close()


def databases():
    os.makedirs(dbdir, exist_ok=True)
    tiles = [(x, y, 17 - 3, png(x * 8 + y, 20)) for x in range(3) for y in range(3) if x != 1]
    tiles += [(5, 5, 17, jpg(1, 20)), (0, 0, -2, png(2, 20))]
    database(os.path.join(dbdir, "locus.sqlitedb"), rows=tiles)
    database(os.path.join(dbdir, "no_info.sqlitedb"), info=False,
             rows=[(1, 2, 10, png(3, 18)), (4, 2, 10, None), ("7", 2.5, 10, b""), (3, 3, 18, png(4, 18)), (2, 9, -3, png(5))])
    database(os.path.join(dbdir, "wal.sqlitedb"), journal="wal", rows=[(0, 0, 17, png(6, 16)), (1, 0, 16, png(7, 16))])
    database(os.path.join(dbdir, "without_rowid.sqlitedb"), info=False,
             schema="create table tiles (x int, y int, z int, s int, image blob, primary key (x, y, z, s)) without rowid",
             rows=[(0, 1, 16, png(8, 16)), (1, 1, 16, jpg(9, 16))])
    database(os.path.join(dbdir, "wide_box.sqlitedb"), rows=[(0, 0, 5, png(10, 16)), (3000, 2000, 5, png(11, 16))])
    database(os.path.join(dbdir, "view.sqlitedb"), info=False,
             schema="create table t0 (x int, y int, z int, s int, image blob)",
             rows=[], extra=["insert into t0 values (1, 1, 15, 0, x'89504e47')",
                             "create view tiles as select x, y, z, s, image from t0"])


def mbtiles(path, rows, layout="table", metadata=True, pagesize=512):
    """rows: (zoom_level, tile_column, tile_row, tile_data), tile_row counted from the south."""
    if os.path.exists(path): os.remove(path)
    db = sqlite3.connect(path)
    db.execute("pragma page_size=%d" % pagesize)
    if metadata:
        db.execute("create table metadata (name text, value text)")
        db.executemany("insert into metadata values (?, ?)", [("name", "Relief"), ("format", "png")])
    if layout == "table":
        db.execute("create table tiles (zoom_level integer, tile_column integer, tile_row integer, tile_data blob)")
        db.execute("create unique index tile_index on tiles (zoom_level, tile_column, tile_row)")
        db.executemany("insert into tiles values (?, ?, ?, ?)", rows)
    else:
        db.execute("create table map (zoom_level integer, tile_column integer, tile_row integer, tile_id text)")
        db.execute("create table images (tile_data blob, tile_id text)")
        db.execute("create view tiles as select zoom_level, tile_column, tile_row, tile_data from map "
                   "join images on images.tile_id = map.tile_id")
        ids = {}  # each image stored once
        for z, x, y, data in rows:
            if data not in ids:
                ids[data] = "i%d" % len(ids)
                db.execute("insert into images values (?, ?)", (data, ids[data]))
            db.execute("insert into map values (?, ?, ?, ?)", (z, x, y, ids[data]))
    db.commit()
    db.execute("vacuum")
    db.close()


def mbtilesdatabases():
    rows = [(2, x, y, png(x * 4 + y, 20)) for x in range(4) for y in range(4) if (x + y) % 3]
    rows += [(0, 0, 0, jpg(1, 20)), (5, 31, 0, png(2, 20)), (5, 32, 0, png(3)), (20, 0, 0, png(4)),
             (-1, 0, 0, png(5)), (3, 1, 1, None), (3, 2, 1, b"")]
    mbtiles(os.path.join(dbdir, "plain.mbtiles"), rows)
    mbtiles(os.path.join(dbdir, "dedup.mbtiles"), [(4, 3, 3, png(6, 16)), (4, 4, 3, png(6, 16)), (4, 9, 12, jpg(7, 16))],
            layout="dedup")
    mbtiles(os.path.join(dbdir, "no_metadata.mbtiles"), [(1, 0, 1, png(8, 16)), (1, 1, 0, png(9, 16))], metadata=False)


def main():
    os.makedirs(gemfdir, exist_ok=True)
    for name, data in maps().items():
        with open(os.path.join(gemfdir, name), "wb") as f:
            f.write(data)
    databases()
    mbtilesdatabases()


main()
