#!/usr/bin/env python3
"""Draws the four skin images and the program icon.

Every skin is one 1024x768 picture laid out as ui/SkinLayout.h says; the
schemes differ only in their colours. The art holds no words: the windows
draw every text themselves from the string tables.

usage: make_skins.py OUTDIR
writes OUTDIR/skin-blue.png, skin-grey.png, skin-green.png, skin-orange.png
and OUTDIR/VardenAssistant.ico (16, 32 and 48 pixels).
"""
import math
import os
import struct
import sys
import zlib

W, H = 1024, 768

# The parts, as in ui/SkinLayout.h.
MAIN = (0, 0, 681, 501)
PANEL = (0, 512, 262, 694)
ANNOUNCE = (272, 512, 534, 642)
ANNOUNCE_CLOSE = (238, 4, 258, 24)
TAB_X, TAB_W, TAB_H = 700, 100, 40
TITLE_X, TITLE_W, TITLE_H, TITLE_NORMAL_Y, TITLE_HOVER_Y = 700, 28, 24, 130, 160
DIGIT_X, DIGIT_Y, DIGIT_W, DIGIT_H = 700, 200, 32, 48
NET_CONNECTED = (700, 260, 716, 276)
NET_DISCONNECTED = (716, 260, 732, 276)
ANIM_X, ANIM_Y, ANIM_SIZE, ANIM_FRAMES = 0, 704, 48, 12
BUTTON_X, BUTTON_Y, BUTTON_W, BUTTON_H = 600, 704, 96, 28
DIALOG_TITLE = (700, 290, 1020, 322)
DIALOG_FACE = (700, 330, 1020, 500)

TITLE_BAND = 110     # rows of the main window's title band
TAB_TOP = 70         # where the tab strip begins inside the band
TITLE_BUTTON_TOP = 6  # where the title-bar buttons sit inside the band

SCHEMES = {
    # name: primary, dark, light tint, accent
    'blue': ((42, 110, 187), (24, 66, 122), (232, 240, 250), (255, 196, 61)),
    'grey': ((95, 107, 118), (52, 60, 68), (238, 240, 242), (120, 190, 230)),
    'green': ((46, 139, 87), (24, 86, 52), (232, 246, 237), (250, 210, 80)),
    'orange': ((208, 88, 42), (136, 50, 22), (251, 238, 230), (255, 220, 120)),
}

WHITE = (255, 255, 255)
PAGE = (250, 251, 252)


def mix(a, b, t):
    return tuple(int(round(a[i] + (b[i] - a[i]) * t)) for i in range(3))


class Canvas:
    def __init__(self, w, h, colour=WHITE):
        self.w, self.h = w, h
        self.px = bytearray(bytes(colour) * (w * h))

    def get(self, x, y):
        i = (y * self.w + x) * 3
        return tuple(self.px[i:i + 3])

    def blend(self, x, y, colour, alpha):
        if alpha <= 0 or not (0 <= x < self.w and 0 <= y < self.h):
            return
        i = (y * self.w + x) * 3
        if alpha >= 1:
            self.px[i:i + 3] = bytes(colour)
            return
        for k in range(3):
            self.px[i + k] = int(round(self.px[i + k] + (colour[k] - self.px[i + k]) * alpha))

    def fill(self, x0, y0, x1, y1, colour):
        row = bytes(colour) * (x1 - x0)
        for y in range(y0, y1):
            i = (y * self.w + x0) * 3
            self.px[i:i + len(row)] = row

    def vgradient(self, x0, y0, x1, y1, top, bottom):
        for y in range(y0, y1):
            t = (y - y0) / max(1, y1 - y0 - 1)
            self.fill(x0, y, x1, y + 1, mix(top, bottom, t))

    def frame(self, x0, y0, x1, y1, colour):
        self.fill(x0, y0, x1, y0 + 1, colour)
        self.fill(x0, y1 - 1, x1, y1, colour)
        self.fill(x0, y0, x0 + 1, y1, colour)
        self.fill(x1 - 1, y0, x1, y1, colour)

    def copy(self, sx0, sy0, sx1, sy1, dx, dy):
        rows = [bytes(self.px[(y * self.w + sx0) * 3:(y * self.w + sx1) * 3]) for y in range(sy0, sy1)]
        for n, row in enumerate(rows):
            i = ((dy + n) * self.w + dx) * 3
            self.px[i:i + len(row)] = row

    def shape(self, x0, y0, x1, y1, coverage, colour):
        """Blends colour wherever coverage(px, py) (pixel centre) gives 0..1."""
        for y in range(max(0, int(y0)), min(self.h, int(math.ceil(y1)))):
            for x in range(max(0, int(x0)), min(self.w, int(math.ceil(x1)))):
                a = coverage(x + 0.5, y + 0.5)
                if a > 0:
                    self.blend(x, y, colour, min(1.0, a))

    def round_rect(self, x0, y0, x1, y1, r, colour, top_only=False):
        def cov(px, py):
            cx = min(max(px, x0 + r), x1 - r)
            cy = min(max(py, y0 + r), y1 - r) if not top_only else (max(py, y0 + r) if py < y0 + r else py)
            d = math.hypot(px - cx, py - cy)
            return max(0.0, min(1.0, r - d + 0.5)) if r > 0 else 1.0
        self.shape(x0, y0, x1, y1, cov, colour)

    def disc(self, cx, cy, r, colour, alpha=1.0):
        self.shape(cx - r - 1, cy - r - 1, cx + r + 1, cy + r + 1,
                   lambda px, py: alpha * max(0.0, min(1.0, r - math.hypot(px - cx, py - cy) + 0.5)), colour)

    def ring(self, cx, cy, r, width, colour, start=0.0, sweep=360.0):
        """An arc of the circle of radius r (centre of the stroke), angles in
        degrees clockwise from twelve o'clock."""
        def cov(px, py):
            d = abs(math.hypot(px - cx, py - cy) - r)
            a = max(0.0, min(1.0, width / 2 - d + 0.5))
            if a and sweep < 360:
                ang = (math.degrees(math.atan2(px - cx, cy - py)) - start) % 360
                if ang > sweep:
                    return 0.0
            return a
        self.shape(cx - r - width, cy - r - width, cx + r + width, cy + r + width, cov, colour)

    def line(self, x0, y0, x1, y1, width, colour):
        dx, dy = x1 - x0, y1 - y0
        ll = dx * dx + dy * dy or 1

        def cov(px, py):
            t = max(0.0, min(1.0, ((px - x0) * dx + (py - y0) * dy) / ll))
            d = math.hypot(px - (x0 + t * dx), py - (y0 + t * dy))
            return max(0.0, min(1.0, width / 2 - d + 0.5))
        m = width + 1
        self.shape(min(x0, x1) - m, min(y0, y1) - m, max(x0, x1) + m, max(y0, y1) + m, cov, colour)

    def polygon(self, pts, colour):
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]

        def inside(px, py):
            c = False
            j = len(pts) - 1
            for i in range(len(pts)):
                (xi, yi), (xj, yj) = pts[i], pts[j]
                if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c

        def cov(px, py):  # 4x supersampling
            n = sum(inside(px + ox, py + oy) for ox in (-0.25, 0.25) for oy in (-0.25, 0.25))
            return n / 4
        self.shape(min(xs), min(ys), max(xs) + 1, max(ys) + 1, cov, colour)

    def png(self):
        raw = b''.join(b'\0' + bytes(self.px[y * self.w * 3:(y + 1) * self.w * 3]) for y in range(self.h))

        def chunk(kind, data):
            return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
        return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', self.w, self.h, 8, 2, 0, 0, 0))
                + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


# ---- Glyphs and icons: each draws into a box of size s at x, y --------------------

def logo_mark(c, x, y, s, fg, bg):
    """A shield with a check: the program's mark."""
    pts = [(x + s * 0.5, y), (x + s * 0.95, y + s * 0.16), (x + s * 0.9, y + s * 0.55),
           (x + s * 0.5, y + s), (x + s * 0.1, y + s * 0.55), (x + s * 0.05, y + s * 0.16)]
    c.polygon(pts, fg)
    w = max(1.5, s * 0.1)
    c.line(x + s * 0.3, y + s * 0.5, x + s * 0.45, y + s * 0.65, w, bg)
    c.line(x + s * 0.45, y + s * 0.65, x + s * 0.72, y + s * 0.33, w, bg)


def glyph_skin(c, x, y, s, col):
    q = s * 0.3
    for i, (ox, oy) in enumerate(((0.18, 0.18), (0.52, 0.18), (0.18, 0.52), (0.52, 0.52))):
        c.round_rect(x + s * ox, y + s * oy, x + s * ox + q, y + s * oy + q, 1.5, col)


def glyph_settings(c, x, y, s, col, bg):
    cx, cy = x + s / 2, y + s / 2
    for k in range(8):
        a = math.radians(k * 45)
        c.line(cx + math.sin(a) * s * 0.22, cy - math.cos(a) * s * 0.22,
               cx + math.sin(a) * s * 0.36, cy - math.cos(a) * s * 0.36, s * 0.13, col)
    c.disc(cx, cy, s * 0.26, col)
    c.disc(cx, cy, s * 0.1, bg)


def glyph_minimise(c, x, y, s, col):
    c.line(x + s * 0.28, y + s * 0.62, x + s * 0.72, y + s * 0.62, 2, col)


def glyph_close(c, x, y, s, col):
    c.line(x + s * 0.3, y + s * 0.3, x + s * 0.7, y + s * 0.7, 2, col)
    c.line(x + s * 0.7, y + s * 0.3, x + s * 0.3, y + s * 0.7, 2, col)


def glyph_update(c, x, y, s, col):
    cx, cy, r = x + s / 2, y + s / 2, s * 0.28
    c.ring(cx, cy, r, 2, col, 40, 290)
    a = math.radians(40)
    tx, ty = cx + math.sin(a) * r, cy - math.cos(a) * r
    c.polygon([(tx - s * 0.02, ty - s * 0.2), (tx + s * 0.14, ty + s * 0.06), (tx - s * 0.16, ty + s * 0.06)], col)


def glyph_globe(c, x, y, s, col, width=1.6):
    cx, cy, r = x + s / 2, y + s / 2, s * 0.32
    c.ring(cx, cy, r, width, col)
    c.line(cx - r, cy, cx + r, cy, width * 0.8, col)
    c.line(cx, cy - r, cx, cy + r, width * 0.8, col)

    def meridian(px, py):
        rx = r * 0.5
        d = abs(math.hypot((px - cx) / rx, (py - cy) / r) - 1) * rx
        return max(0.0, min(1.0, width * 0.4 - d + 0.5))
    c.shape(cx - r, cy - r - 1, cx + r, cy + r + 1, meridian, col)


def icon_person(c, x, y, s, col):
    c.disc(x + s * 0.5, y + s * 0.3, s * 0.17, col)

    def body(px, py):
        if py < y + s * 0.55 or py > y + s * 0.92:
            return 0.0
        return max(0.0, min(1.0, s * 0.34 - math.hypot((px - (x + s * 0.5)), (py - (y + s * 0.92)) * 0.9) + 0.5))
    c.shape(x, y + s * 0.5, x + s, y + s, body, col)


def icon_building(c, x, y, s, col, bg):
    c.fill(int(x + s * 0.22), int(y + s * 0.12), int(x + s * 0.78), int(y + s * 0.92), col)
    for row in range(4):
        for k in range(3):
            wx = int(x + s * (0.3 + k * 0.16))
            wy = int(y + s * (0.2 + row * 0.15))
            c.fill(wx, wy, wx + max(2, int(s * 0.08)), wy + max(2, int(s * 0.08)), bg)
    c.fill(int(x + s * 0.45), int(y + s * 0.78), int(x + s * 0.55), int(y + s * 0.92), bg)
    c.fill(int(x + s * 0.12), int(y + s * 0.9), int(x + s * 0.88), int(y + s * 0.94), col)


def icon_power(c, x, y, s, col):
    cx, cy = x + s / 2, y + s * 0.54
    c.ring(cx, cy, s * 0.3, s * 0.09, col, 35, 290)
    c.line(cx, y + s * 0.12, cx, y + s * 0.48, s * 0.09, col)


# ---- The parts ------------------------------------------------------------------------

def band_colour(scheme, row):
    p, d, l, a = scheme
    return mix(mix(p, WHITE, 0.18), p, row / (TITLE_BAND - 1))


def draw_main(c, scheme):
    p, d, l, a = scheme
    x0, y0, x1, y1 = MAIN
    c.fill(x0, y0, x1, y1, PAGE)
    for row in range(TITLE_BAND):
        c.fill(x0, row, x1, row + 1, band_colour(scheme, row))
    # a calm diagonal sheen across the band
    c.shape(x1 - 260, 0, x1, TAB_TOP, lambda px, py: 0.07 if px + py * 1.5 > x1 - 150 else 0.0, WHITE)
    c.fill(x0, TAB_TOP, x1, TAB_TOP + 1, mix(p, WHITE, 0.35))
    logo_mark(c, 18, 14, 42, WHITE, p)
    # the page frame and the status strip
    c.fill(1, 111, 679, 475, WHITE)
    c.frame(0, 110, 681, 476, mix(p, WHITE, 0.55))
    c.vgradient(1, 476, 680, 500, l, mix(l, p, 0.12))
    c.frame(x0, y0, x1, y1, d)


def draw_tabs(c, scheme):
    p, d, l, a = scheme
    for face in range(3):
        y = face * TAB_H
        for row in range(TAB_H):
            c.fill(TAB_X, y + row, TAB_X + TAB_W, y + row + 1, band_colour(scheme, TAB_TOP + row))
        if face == 0:
            c.fill(TAB_X + TAB_W - 1, y + 10, TAB_X + TAB_W, y + TAB_H - 8, mix(p, WHITE, 0.4))
        elif face == 1:
            c.round_rect(TAB_X + 3, y + 5, TAB_X + TAB_W - 3, y + TAB_H + 6, 5, mix(p, WHITE, 0.3), top_only=True)
            c.fill(TAB_X + 3, y + TAB_H - 1, TAB_X + TAB_W - 3, y + TAB_H, mix(p, WHITE, 0.3))
        else:
            c.round_rect(TAB_X + 2, y + 4, TAB_X + TAB_W - 2, y + TAB_H + 6, 5, WHITE, top_only=True)
            c.fill(TAB_X + 2, y + TAB_H - 1, TAB_X + TAB_W - 2, y + TAB_H, WHITE)
            c.fill(TAB_X + 14, y + 5, TAB_X + TAB_W - 14, y + 8, a)


def draw_title_buttons(c, scheme):
    p, d, l, a = scheme
    s = TITLE_H
    for hover, y in ((False, TITLE_NORMAL_Y), (True, TITLE_HOVER_Y)):
        for n in range(6):
            x = TITLE_X + n * TITLE_W
            for row in range(TITLE_H):
                c.fill(x, y + row, x + TITLE_W, y + row + 1, band_colour(scheme, TITLE_BUTTON_TOP + row))
            bg = band_colour(scheme, TITLE_BUTTON_TOP + TITLE_H // 2)
            if hover:
                face = (200, 60, 50) if n == 3 else mix(bg, WHITE, 0.25)
                c.round_rect(x + 1, y + 1, x + TITLE_W - 1, y + TITLE_H - 1, 3, face)
                bg = face
            gx = x + (TITLE_W - s) / 2
            [lambda: glyph_skin(c, gx, y, s, WHITE),
             lambda: glyph_settings(c, gx, y, s, WHITE, bg),
             lambda: glyph_minimise(c, gx, y, s, WHITE),
             lambda: glyph_close(c, gx, y, s, WHITE),
             lambda: glyph_update(c, gx, y, s, WHITE),
             lambda: glyph_globe(c, gx, y, s, WHITE)][n]()


SEGMENTS = {  # a b c d e f g
    0: 'abcdef', 1: 'bc', 2: 'abged', 3: 'abgcd', 4: 'fgbc', 5: 'afgcd', 6: 'afgedc', 7: 'abc',
    8: 'abcdefg', 9: 'abcdfg'}


def draw_digits(c, scheme):
    p, d, l, a = scheme
    off = mix(WHITE, p, 0.08)
    t = 5
    for n in range(10):
        x0, y0 = DIGIT_X + n * DIGIT_W, DIGIT_Y
        c.fill(x0, y0, x0 + DIGIT_W, y0 + DIGIT_H, WHITE)
        l_, r_, top, mid, bot = x0 + 6, x0 + DIGIT_W - 6, y0 + 5, y0 + DIGIT_H / 2, y0 + DIGIT_H - 5
        segs = {'a': (l_ + 2, top, r_ - 2, top), 'g': (l_ + 2, mid, r_ - 2, mid), 'd': (l_ + 2, bot, r_ - 2, bot),
                'f': (l_, top + 2, l_, mid - 2), 'b': (r_, top + 2, r_, mid - 2),
                'e': (l_, mid + 2, l_, bot - 2), 'c': (r_, mid + 2, r_, bot - 2)}
        for name, (sx0, sy0, sx1, sy1) in segs.items():
            col = d if name in SEGMENTS[n] else off
            c.line(sx0 + (1 if sx0 == sx1 else 0) * 0, sy0, sx1, sy1, t, col)


def draw_net(c, scheme):
    p, d, l, a = scheme
    for (x0, y0, x1, y1), ok in ((NET_CONNECTED, True), (NET_DISCONNECTED, False)):
        c.fill(x0, y0, x1, y1, mix(l, p, 0.06))
        if ok:
            c.disc(x0 + 8, y0 + 8, 6.5, (40, 170, 80))
            c.disc(x0 + 6, y0 + 6, 2.2, WHITE, 0.6)
        else:
            c.disc(x0 + 8, y0 + 8, 6.5, (150, 150, 150))
            c.line(x0 + 5, y0 + 5, x0 + 11, y0 + 11, 2, (210, 50, 40))
            c.line(x0 + 11, y0 + 5, x0 + 5, y0 + 11, 2, (210, 50, 40))


def draw_animation(c, scheme):
    p, d, l, a = scheme
    s = ANIM_SIZE
    for f in range(ANIM_FRAMES):
        x0 = ANIM_X + f * s
        c.fill(x0, ANIM_Y, x0 + s, ANIM_Y + s, WHITE)
        cx, cy = x0 + s / 2, ANIM_Y + s / 2
        for k in range(12):
            age = (f - k) % 12       # 0: the leading dot
            ang = math.radians(k * 30)
            col = mix(p, WHITE, min(0.88, age * 0.09))
            c.disc(cx + math.sin(ang) * 17, cy - math.cos(ang) * 17, 3.6 if age == 0 else 3.0, col)


def draw_buttons(c, scheme):
    p, d, l, a = scheme
    faces = [(mix(p, WHITE, 0.15), p), (mix(p, WHITE, 0.35), mix(p, WHITE, 0.15)), (d, mix(d, p, 0.5)),
             ((205, 208, 212), (185, 188, 192))]
    for n, (top, bottom) in enumerate(faces):
        x0 = BUTTON_X + n * BUTTON_W
        c.fill(x0, BUTTON_Y, x0 + BUTTON_W, BUTTON_Y + BUTTON_H, WHITE)
        inner = Canvas(BUTTON_W, BUTTON_H)
        inner.vgradient(0, 0, BUTTON_W, BUTTON_H, top, bottom)

        def cov(px, py, x0=x0):
            lx, ly = px - x0, py - BUTTON_Y
            cx = min(max(lx, 4), BUTTON_W - 4)
            cy = min(max(ly, 4), BUTTON_H - 4)
            return max(0.0, min(1.0, 4 - math.hypot(lx - cx, ly - cy) + 0.5))
        for y in range(BUTTON_H):
            for x in range(BUTTON_W):
                cv = cov(x0 + x + 0.5, BUTTON_Y + y + 0.5)
                if cv > 0:
                    c.blend(x0 + x, BUTTON_Y + y, inner.get(x, y), cv)


def draw_panel(c, scheme):
    p, d, l, a = scheme
    x0, y0, x1, y1 = PANEL
    c.fill(x0, y0, x1, y1, WHITE)
    c.vgradient(x0 + 1, y0 + 1, x0 + 60, y1 - 1, mix(p, WHITE, 0.1), p)
    glyph_globe(c, x0 + 12, y0 + 62, 36, WHITE, 2.2)
    cells = [((60, 1, 160, 90), 'person'), ((161, 1, 260, 90), 'building'),
             ((60, 91, 160, 179), 'shield'), ((161, 91, 260, 179), 'power')]
    for (cx0, cy0, cx1, cy1), kind in cells:
        c.vgradient(x0 + cx0, y0 + cy0, x0 + cx1, y0 + cy1, WHITE, l)
        s = 36
        ix, iy = x0 + (cx0 + cx1 - s) / 2, y0 + cy0 + 14
        if kind == 'person':
            icon_person(c, ix, iy, s, p)
        elif kind == 'building':
            icon_building(c, ix, iy, s, p, WHITE)
        elif kind == 'shield':
            logo_mark(c, ix + 2, iy, s - 4, p, WHITE)
        else:
            icon_power(c, ix, iy, s, mix(p, d, 0.5))
    c.fill(x0 + 160, y0 + 1, x0 + 161, y1 - 1, mix(l, p, 0.25))
    c.fill(x0 + 60, y0 + 90, x1 - 1, y0 + 91, mix(l, p, 0.25))
    c.frame(x0, y0, x1, y1, d)


def draw_announce(c, scheme):
    p, d, l, a = scheme
    x0, y0, x1, y1 = ANNOUNCE
    c.fill(x0, y0, x1, y1, WHITE)
    c.vgradient(x0, y0, x1, y0 + 28, mix(p, WHITE, 0.15), p)
    logo_mark(c, x0 + 8, y0 + 5, 18, WHITE, p)
    c.vgradient(x0 + 1, y0 + 28, x1 - 1, y1 - 1, WHITE, l)
    cx0, cy0, cx1, cy1 = ANNOUNCE_CLOSE
    glyph_close(c, x0 + cx0, y0 + cy0, cx1 - cx0, WHITE)
    # an exclamation mark in a circle beside the text
    c.disc(x0 + 26, y0 + 62, 13, a)
    c.line(x0 + 26, y0 + 54, x0 + 26, y0 + 64, 3, d)
    c.disc(x0 + 26, y0 + 70, 1.8, d)
    c.frame(x0, y0, x1, y1, d)


def draw_dialog_parts(c, scheme):
    p, d, l, a = scheme
    x0, y0, x1, y1 = DIALOG_TITLE
    c.vgradient(x0, y0, x1, y1, mix(p, WHITE, 0.15), p)
    x0, y0, x1, y1 = DIALOG_FACE
    c.fill(x0, y0, x1, y1, l)


def draw_skin(scheme):
    c = Canvas(W, H, (255, 255, 255))
    draw_main(c, scheme)
    draw_tabs(c, scheme)
    draw_title_buttons(c, scheme)
    draw_digits(c, scheme)
    draw_net(c, scheme)
    draw_animation(c, scheme)
    draw_buttons(c, scheme)
    draw_panel(c, scheme)
    draw_announce(c, scheme)
    draw_dialog_parts(c, scheme)
    return c


def icon_image(size):
    p, d, l, a = SCHEMES['blue']
    c = Canvas(size, size, (0, 0, 0))
    alpha = bytearray(size * size)
    for y in range(size):
        for x in range(size):
            cx = min(max(x + 0.5, size * 0.18), size * 0.82)
            cy = min(max(y + 0.5, size * 0.18), size * 0.82)
            cov = max(0.0, min(1.0, size * 0.18 - math.hypot(x + 0.5 - cx, y + 0.5 - cy) + 0.5))
            alpha[y * size + x] = int(cov * 255)
    c.vgradient(0, 0, size, size, mix(p, WHITE, 0.2), d)
    logo_mark(c, size * 0.18, size * 0.14, size * 0.64, WHITE, p)
    bgra = bytearray()
    for y in reversed(range(size)):  # bottom-up rows
        for x in range(size):
            r, g, b = c.get(x, y)
            bgra += bytes((b, g, r, alpha[y * size + x]))
    mask_stride = ((size + 31) // 32) * 4
    header = struct.pack('<IiiHHIIiiII', 40, size, size * 2, 1, 32, 0, len(bgra) + mask_stride * size, 0, 0, 0, 0)
    return header + bytes(bgra) + bytes(mask_stride * size)


def write_icon(path):
    sizes = (16, 32, 48)
    images = [icon_image(s) for s in sizes]
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, img in zip(sizes, images):
        out += struct.pack('<BBBBHHII', s, s, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, 'wb') as f:
        f.write(out + b''.join(images))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, scheme in SCHEMES.items():
        data = draw_skin(scheme).png()
        tmp = os.path.join(out, 'skin-%s.png.tmp' % name)
        with open(tmp, 'wb') as f:
            f.write(data)
        os.replace(tmp, os.path.join(out, 'skin-%s.png' % name))
    write_icon(os.path.join(out, 'VardenAssistant.ico'))


if __name__ == '__main__':
    main()
