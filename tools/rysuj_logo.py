#!/usr/bin/env python3
"""Draws the wolf logo (dist/wilk.png) and the application icons (icons/) from one set of facets.

Flat polygons rasterised with 4 x 4 supersampling; PNG, ICO and ICNS written directly, so the
files hold nothing but image data (PNG chunks IHDR, IDAT, IEND). Run from anywhere:
    python3 tools/rysuj_logo.py
"""
import os
import struct
import zlib

W, H, S = 166, 192, 4
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Left half of the head; the right half mirrors it, a little darker (light from the upper left).
P = {
    'T': (24, 4), 'EO': (12, 72), 'EI': (62, 40), 'EB': (40, 64), 'F': (83, 48), 'G': (83, 84),
    'BR': (58, 84), 'EYO': (38, 92), 'EYI': (70, 104), 'TM': (8, 100), 'CT': (0, 132),
    'C': (30, 116), 'CB': (20, 138), 'CT2': (10, 160), 'J1': (36, 160), 'J2': (54, 178),
    'CH': (83, 190), 'NB': (83, 118), 'MS': (64, 138), 'NL': (70, 150), 'NC': (83, 150),
    'NP': (83, 164), 'MO': (83, 178), 'MJ': (64, 168),
}
GREY, ACCENT = 0, 1
FACETS = [  # painted in this order
    (('T', 'EO', 'EB'), '#46464c', GREY), (('T', 'EB', 'EI'), '#2e2e33', GREY),
    ([(28, 22), (26, 60), (38, 60)], '#e8731c', ACCENT), ([(28, 22), (38, 60), (52, 45)], '#b8261a', ACCENT),
    (('EI', 'F', 'G'), '#26262a', GREY), (('EI', 'G', 'BR'), '#333338', GREY),
    (('EI', 'BR', 'EB'), '#3c3c42', GREY), (('EB', 'BR', 'EYO'), '#2f2f34', GREY),
    (('EO', 'EB', 'EYO'), '#4a4a50', GREY), (('EO', 'EYO', 'TM'), '#38383d', GREY),
    (('BR', 'G', 'EYI'), '#1c1c20', GREY), (('G', 'NB', 'EYI'), '#2b2b30', GREY),
    (('TM', 'EYO', 'C'), '#424248', GREY), (('TM', 'C', 'CT'), '#303035', GREY),
    (('CT', 'C', 'CB'), '#c8461c', ACCENT), (('EYO', 'EYI', 'C'), '#37373c', GREY),
    (('EYI', 'NB', 'MS'), '#3e3e44', GREY), (('C', 'EYI', 'MS'), '#2c2c31', GREY),
    (('C', 'MS', 'J1'), '#44444a', GREY), (('CB', 'C', 'J1'), '#26262a', GREY),
    (('CB', 'J1', 'CT2'), '#8e1c14', ACCENT), (('J1', 'MS', 'MJ'), '#202024', GREY),
    (('J1', 'MJ', 'J2'), '#323237', GREY), (('J2', 'MJ', 'MO'), '#18181b', GREY),
    (('J2', 'MO', 'CH'), '#2a2a2e', GREY), (('NB', 'MS', 'NL'), '#4c4c52', GREY),
    (('NB', 'NL', 'NC'), '#56565c', GREY), (('MS', 'NL', 'MJ'), '#2d2d32', GREY),
    (('NL', 'NP', 'MJ'), '#202024', GREY), (('MJ', 'NP', 'MO'), '#141417', GREY),
    # eye: black socket, orange iris over a red lower half, dark slit
    ([(38, 92), (58, 86), (72, 104), (54, 106)], '#0e0e10', GREY),
    ([(42, 94), (58, 89), (68, 102)], '#f29a2e', ACCENT), ([(42, 94), (68, 102), (54, 103)], '#c4301c', ACCENT),
    ([(55, 92), (58, 91), (59, 101), (56, 101)], '#0e0e10', GREY),
    # nose
    ([(70, 150), (83, 146), (83, 166)], '#0c0c0e', GREY), ([(74, 151), (83, 148), (80, 155)], '#3a3a40', GREY),
    # forehead flame
    ([(83, 54), (73, 74), (83, 94)], '#a82218', ACCENT), ([(83, 64), (78, 76), (83, 86)], '#e8731c', ACCENT),
]


def colour(text, factor=1.0):
    return tuple(max(0, min(255, round(int(text[i:i + 2], 16) * factor))) for i in (1, 3, 5))


def facets():
    for mirrored in (False, True):
        for pts, col, kind in FACETS:
            pts = [P[p] if isinstance(p, str) else p for p in pts]
            if mirrored:
                pts = [(W - x, y) for x, y in pts]
                yield pts, colour(col, 0.78 if kind == GREY else 0.9)
            else:
                yield pts, colour(col)


def fill(buf, w, h, poly, col):
    """Scan-line fill of the samples whose centres lie inside (half-open spans, so shared edges
    belong to exactly one facet)."""
    n = len(poly)
    ys = [y for _, y in poly]
    for sy in range(max(0, int(min(ys))), min(h, int(max(ys)) + 1)):
        yc = sy + 0.5
        xs = sorted(x0 + (yc - y0) * (x1 - x0) / (y1 - y0)
                    for (x0, y0), (x1, y1) in ((poly[i], poly[(i + 1) % n]) for i in range(n))
                    if (y0 <= yc < y1) or (y1 <= yc < y0))
        for a, b in zip(xs[0::2], xs[1::2]):
            start, end = max(0, -int(-(a - 0.5) // 1)), min(w, -int(-(b - 0.5) // 1))
            buf[sy * w + start:sy * w + max(start, end)] = [col] * max(0, end - start)


def render(width, height, scale, dx, dy):
    """RGBA rows of the drawing scaled by `scale` and moved by (dx, dy) output pixels."""
    w, h = width * S, height * S
    buf = [None] * (w * h)
    for poly, col in facets():
        fill(buf, w, h, [((x * scale + dx) * S, (y * scale + dy) * S) for x, y in poly], col)
    rows = []
    for y in range(height):
        light = 1.1 - 0.22 * (y + 0.5) / height  # light from above, faintly
        row = bytearray()
        for x in range(width):
            r = g = b = n = 0
            for sy in range(S):
                for c in buf[(y * S + sy) * w + x * S:(y * S + sy) * w + x * S + S]:
                    if c is not None:
                        r += c[0]; g += c[1]; b += c[2]; n += 1
            if n:
                row += bytes([min(255, round(light * v / n)) for v in (r, g, b)] + [round(255 * n / (S * S))])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + r for r in rows)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def square_icon(size):
    # The head centred on a transparent square as tall as the logo.
    scale = size / H
    return png(size, size, render(size, size, scale, (H - W) / 2 * scale, 0))


def ico(images):
    """ICONDIR, one ICONDIRENTRY per image (32 bits per pixel), then the PNG data."""
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        out += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b''.join(data for _, data in images)


def icns(entries):
    body = b''.join(kind + struct.pack('>I', 8 + len(data)) + data for kind, data in entries)
    return b'icns' + struct.pack('>I', 8 + len(body)) + body


def write(path, data):
    path = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


def main():
    write('dist/wilk.png', png(W, H, render(W, H, 1.0, 0, 0)))
    icons = {size: square_icon(size) for size in (16, 24, 32, 48, 64, 128, 256)}
    write('icons/32x32.png', icons[32])
    write('icons/128x128.png', icons[128])
    write('icons/128x128@2x.png', icons[256])
    write('icons/icon.ico', ico([(s, icons[s]) for s in (16, 24, 32, 48, 64, 256)]))
    write('icons/icon.icns', icns([(b'icp4', icons[16]), (b'icp5', icons[32]), (b'icp6', icons[64]),
                                   (b'ic07', icons[128]), (b'ic08', icons[256])]))


if __name__ == '__main__':
    main()
