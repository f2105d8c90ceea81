"""Images for the imaging tests, made and read with Pillow, and the pixels the tests expect, computed
here with Pillow or plain loops: nothing in this file shares code with the library under test.
Run with Debian's /usr/bin/python3 (python3-pil).

  imagefixtures.py blend DIR SEED OVER:UNDER...
      makes each named tile in DIR and, per pair, OVER+UNDER.rgba: Pillow's alpha_composite of
      OVER onto UNDER. A name is ROLE_MODE.EXT: ROLE over or under (each its own random pixels),
      MODE rgba, rgba255 (an alpha channel, all opaque), rgb, la or p (palette with
      per-entry transparency), EXT png, webp (lossless) or
      jpg.
  imagefixtures.py overview DIR SEED FORMAT MISSING
      four 256 x 256 children c0..c3.FORMAT (png, webp lossless: random pixels; rgb.png: random
      opaque pixels; jpg: grey squares) in the order top-left,
      top-right, bottom-left, bottom-right, without child MISSING (-1: all present), and
      parent.rgba, the expected parent: each 2 x 2 block one pixel, colour averaged with alpha
      weights, alpha the mean, rounded half up; a missing quarter transparent, or white in a JPEG.
  imagefixtures.py opaque DIR
      one file per case of the opacity tests (names in opaquecases()).
  imagefixtures.py raw FILE...
      each FILE's pixels as FILE.rgba.

An .rgba file is the width and height as 4-byte big-endian numbers, then the RGBA rows from the top.
"""
import random
import struct
import sys
import zlib

from PIL import Image

SIDE = 256


def writeraw(image, path):
    image = image.convert("RGBA")
    with open(path, "wb") as f:
        f.write(struct.pack(">II", image.width, image.height))
        f.write(image.tobytes())


def randomrgba(rng, side):
    """Random colours; alphas mostly 0, 255 or anything, with a fully transparent rectangle."""
    pixels = bytearray()
    for _ in range(side * side):
        kind = rng.random()
        alpha = 0 if kind < 0.2 else 255 if kind < 0.45 else rng.randrange(256)
        pixels += bytes((rng.randrange(256), rng.randrange(256), rng.randrange(256), alpha))
    image = Image.frombytes("RGBA", (side, side), bytes(pixels))
    x0, y0 = rng.randrange(side // 2), rng.randrange(side // 2)
    hole = Image.new("RGBA", (side // 3, side // 4), (rng.randrange(256), 0, 0, 0))
    image.paste(hole, (x0, y0))
    return image


def flatblocks(rng, side, block, grey=False):
    """Opaque squares of one colour each, block pixels wide (lossy codecs keep them nearly exact;
    grey ones even where JPEG's halved colour resolution meets an edge)."""
    image = Image.new("RGBA", (side, side))
    for y in range(0, side, block):
        for x in range(0, side, block):
            colour = (rng.randrange(256), rng.randrange(256), rng.randrange(256), 255)
            if grey:
                colour = (colour[0],) * 3 + (255,)
            image.paste(Image.new("RGBA", (block, block), colour), (x, y))
    return image


def save(image, path):
    if path.endswith(".webp"):
        image.save(path, lossless=True)
    elif path.endswith(".jpg"):
        image.convert("RGB").save(path, quality=92)
    else:
        image.save(path)


def blendtile(dir, name, seed):
    role, rest = name.split("_", 1)
    mode, ext = rest.split(".", 1)
    rng = random.Random(f"{seed}-{role}")
    image = randomrgba(rng, SIDE)
    if mode == "rgb":
        image = image.convert("RGB")
    elif mode == "rgba255":
        image.putalpha(255)
    elif mode == "la":
        image = image.convert("LA")
    elif mode == "p":
        # The palette keeps each entry's alpha, which the PNG stores in tRNS.
        image = image.quantize(colors=200, method=Image.Quantize.FASTOCTREE)
    save(image, f"{dir}/{name}")
    if mode == "p":
        assert "transparency" in Image.open(f"{dir}/{name}").info


def blend(dir, seed, pairs):
    made = set()
    for pair in pairs:
        over, under = pair.split(":")
        for name in (over, under):
            if name not in made:
                blendtile(dir, name, seed)
                made.add(name)
        top = Image.open(f"{dir}/{over}").convert("RGBA")
        bottom = Image.open(f"{dir}/{under}").convert("RGBA")
        writeraw(Image.alpha_composite(bottom, top), f"{dir}/{over}+{under}.rgba")


def roundhalfup(numerator, denominator):
    return (2 * numerator + denominator) // (2 * denominator)


def overview(dir, seed, fmt, missing):
    rng = random.Random(f"overview-{seed}")
    children = []
    for i in range(4):
        image = flatblocks(rng, SIDE, 32, grey=True) if fmt == "jpg" else randomrgba(rng, SIDE)
        if fmt == "rgb.png":
            image = image.convert("RGB")
        if i == missing:
            children.append(None)
            continue
        path = f"{dir}/c{i}.{fmt}"
        save(image, path)
        children.append(Image.open(path).convert("RGBA"))
    half = SIDE // 2
    background = (255, 255, 255, 255) if fmt == "jpg" else (0, 0, 0, 0)
    parent = bytearray()
    for y in range(SIDE):
        for x in range(SIDE):
            child = children[(y >= half) * 2 + (x >= half)]
            if child is None:
                parent += bytes(background)
                continue
            cx, cy = 2 * (x % half), 2 * (y % half)
            block = [child.getpixel((cx + dx, cy + dy)) for dy in (0, 1) for dx in (0, 1)]
            weight = sum(p[3] for p in block)
            colour = [roundhalfup(sum(p[k] * p[3] for p in block), weight) if weight else 0
                      for k in range(3)]
            alpha = roundhalfup(weight, 4)
            if fmt == "jpg":
                # What is transparent shows white.
                colour = [roundhalfup(c * alpha + 255 * (255 - alpha), 255) for c in colour]
                alpha = 255
            parent += bytes(colour + [alpha])
    writeraw(Image.frombytes("RGBA", (SIDE, SIDE), bytes(parent)), f"{dir}/parent.rgba")


def pngbyhand(path, width, height, bitdepth, colourtype, rows, chunks=()):
    """A PNG written chunk by chunk (Pillow writes no 16-bit colour)."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, bitdepth, colourtype, 0, 0, 0)
    raw = b"".join(b"\0" + row for row in rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr))
        for kind, data in chunks:
            f.write(chunk(kind, data))
        f.write(chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def opaquecases(dir):
    rng = random.Random("opaque")
    side = 64
    base = flatblocks(rng, side, 8)
    onehole = base.copy()
    onehole.putpixel((17, 41), (10, 20, 30, 0))
    half = base.copy()
    half.putpixel((5, 6), (10, 20, 30, 128))
    base.convert("RGB").save(f"{dir}/rgb.png")
    base.save(f"{dir}/rgba_all255.png")
    onehole.save(f"{dir}/rgba_onetransparent.png")
    half.save(f"{dir}/rgba_halftransparent.png")
    base.convert("L").save(f"{dir}/grey.png")
    base.convert("LA").save(f"{dir}/greyalpha_all255.png")
    onehole.convert("LA").save(f"{dir}/greyalpha_onetransparent.png")
    # Palette images of 16 used entries and a 17th that is transparent in tRNS: one with a pixel
    # of that entry, one without.
    palette = Image.new("P", (side, side))
    palette.putpalette(bytes(rng.randrange(256) for _ in range(17 * 3)))
    palette.putdata([(x // 8 + y // 8) % 16 for y in range(side) for x in range(side)])
    palette.save(f"{dir}/palette.png")
    palette.save(f"{dir}/palette_trns_unused.png", transparency=bytes([255] * 16 + [0]))
    palette.putpixel((3, 3), 16)
    palette.save(f"{dir}/palette_trns.png", transparency=bytes([255] * 16 + [0]))
    # Grey with tRNS: the grey level 77 is transparent, and one pixel has it.
    grey = base.convert("L")
    grey.putpixel((0, 0), 77)
    grey.save(f"{dir}/grey_trns.png", transparency=77)
    # 16 bits per channel.
    rows16 = [b"".join(struct.pack(">HHHH", 257 * x, 300 * y, 1000, 65535) for x in range(side))
              for y in range(side)]
    pngbyhand(f"{dir}/rgba16_opaque.png", side, side, 16, 6, rows16)
    rows16[9] = rows16[9][:8 * 4] + struct.pack(">HHHH", 1, 2, 3, 0) + rows16[9][8 * 5:]
    pngbyhand(f"{dir}/rgba16_onetransparent.png", side, side, 16, 6, rows16)
    rows16rgb = [b"".join(struct.pack(">HHH", 257 * x, 300 * y, 1000) for x in range(side))
                 for y in range(side)]
    pngbyhand(f"{dir}/rgb16.png", side, side, 16, 2, rows16rgb)
    pngbyhand(f"{dir}/rgb16_trns.png", side, side, 16, 2, rows16rgb,
              [(b"tRNS", struct.pack(">HHH", 257 * 3, 300 * 4, 1000))])
    base.convert("RGB").save(f"{dir}/photo.jpg", quality=90)
    base.convert("L").save(f"{dir}/grey.jpg", quality=90)
    base.convert("RGB").save(f"{dir}/lossy_rgb.webp", quality=80)
    onehole.save(f"{dir}/lossy_onetransparent.webp", quality=80)
    base.convert("RGB").save(f"{dir}/lossless_rgb.webp", lossless=True)
    base.save(f"{dir}/lossless_all255.webp", lossless=True)
    onehole.save(f"{dir}/lossless_onetransparent.webp", lossless=True)
    # Images at the largest side the decoders take, and one pixel wider.
    for width in (4096, 4097):
        strip = Image.new("RGB", (width, 2), (40, 80, 120))
        strip.save(f"{dir}/wide{width}.png")
        strip.save(f"{dir}/wide{width}.jpg")
        strip.save(f"{dir}/wide{width}.webp", lossless=True)


def main(args):
    command = args[0]
    if command == "blend":
        blend(args[1], args[2], args[3:])
    elif command == "overview":
        overview(args[1], args[2], args[3], int(args[4]))
    elif command == "opaque":
        opaquecases(args[1])
    elif command == "raw":
        for path in args[1:]:
            writeraw(Image.open(path), path + ".rgba")
    else:
        sys.exit(f"unknown command {command}")


if __name__ == "__main__":
    main(sys.argv[1:])
