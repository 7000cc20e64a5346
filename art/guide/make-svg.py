#!/usr/bin/env python3
"""Draws the six pictures of the Cherry Studio guide as schematic windows,
in a light and a dark variant: art/guide/cherry-N-THEME.svg. The step each
picture shows is highlighted; everything else stays muted."""
import os

HERE = os.path.dirname(os.path.abspath(__file__))
W, H = 640, 400

THEMES = {
    'light': dict(bg='#eef0f4', win='#ffffff', bar='#f4f4f6', side='#f7f7f9', line='#dcdce3',
                  text='#1c1c21', mute='#b9bac3', accent='#4f46e5', soft='#e0e7ff', shade='#00000018'),
    'dark': dict(bg='#141417', win='#232327', bar='#1c1c20', side='#1f1f23', line='#3a3a41',
                 text='#ededf1', mute='#55555e', accent='#a5b4fc', soft='#2e3256', shade='#00000060'),
}


def rect(x, y, w, h, fill, r=6, extra=''):
    return f'<rect x="{x}" y="{y}" width="{w}" height="{h}" rx="{r}" fill="{fill}" {extra}/>'


def bars(c, x, y, widths, gap=14, h=7):
    return ''.join(rect(x, y + i * gap, w, h, c['mute'], 3) for i, w in enumerate(widths))


def ring(c, x, y, w, h):
    # The highlight around the thing to click.
    return rect(x - 5, y - 5, w + 10, h + 10, 'none', 9, f'stroke="{c["accent"]}" stroke-width="3" stroke-dasharray="7 5"')


def cursor(c, x, y):
    return (f'<path d="M{x} {y} l0 20 l5.5 -5 l4 8.5 l3.4 -1.6 l-4 -8.3 l7.4 -.6 z" '
            f'fill="{c["win"]}" stroke="{c["text"]}" stroke-width="1.6" stroke-linejoin="round"/>')


def window(c, body, sidebar_hot=None):
    s = [rect(0, 0, W, H, c['bg'], 0),
         f'<g filter="url(#shadow)">{rect(40, 30, 560, 340, c["win"], 14)}</g>',
         rect(40, 30, 560, 34, c['bar'], 14), rect(40, 50, 560, 14, c['bar'], 0),
         ''.join(f'<circle cx="{62 + i * 16}" cy="47" r="5" fill="{c["mute"]}"/>' for i in range(3)),
         rect(40, 64, 80, 306, c['side'], 0), f'<line x1="120" y1="64" x2="120" y2="370" stroke="{c["line"]}"/>']
    # Sidebar icons: chat, paint, settings (bottom).
    for i, y in enumerate((86, 128)):
        fill = c['accent'] if sidebar_hot == i else c['mute']
        s.append(rect(66, y, 28, 28, c['soft'] if sidebar_hot == i else 'none', 8))
        if i == 0:
            s.append(f'<path d="M72 {y + 8}h16v10h-9l-5 4v-4h-2z" fill="none" stroke="{fill}" stroke-width="2" stroke-linejoin="round"/>')
        else:
            s.append(f'<path d="M73 {y + 21}l9-13 5 7 3-3 3 9z" fill="{fill}"/>')
    fill = c['accent'] if sidebar_hot == 2 else c['mute']
    s.append(rect(66, 328, 28, 28, c['soft'] if sidebar_hot == 2 else 'none', 8))
    s.append(f'<circle cx="80" cy="342" r="7" fill="none" stroke="{fill}" stroke-width="2.4" stroke-dasharray="3.2 2"/>')
    s.append(f'<circle cx="80" cy="342" r="2.6" fill="{fill}"/>')
    if sidebar_hot is not None:
        y = (86, 128, 328)[sidebar_hot]
        s.append(ring(c, 66, y, 28, 28))
    s.append(body)
    return ''.join(s)


def step1(c):
    # The import dialog over the window, its Add button highlighted.
    b = [rect(136, 80, 448, 276, c['bar'], 8), bars(c, 152, 100, [300, 220, 260, 180]),
         f'<rect x="40" y="30" width="560" height="340" rx="14" fill="{c["shade"]}"/>',
         rect(190, 120, 300, 170, c['win'], 12, f'stroke="{c["line"]}"'),
         bars(c, 210, 142, [150]), bars(c, 210, 170, [250, 210, 230], gap=16),
         rect(300, 244, 80, 28, c['line'], 7), rect(392, 244, 80, 28, c['accent'], 7),
         f'<text x="432" y="263" text-anchor="middle" font-family="sans-serif" font-size="13" font-weight="700" fill="{c["win"]}">+</text>',
         ring(c, 392, 244, 80, 28), cursor(c, 450, 262)]
    return window(c, ''.join(b))


def provider_list(c, hot=False, switch_hot=False):
    b = [bars(c, 136, 84, [70]), rect(136, 104, 150, 24, c['bar'], 6)]
    for i in range(5):
        y = 140 + i * 36
        first = i == 0
        b.append(rect(136, y, 150, 28, c['soft'] if first and hot else 'none', 6))
        b.append(f'<circle cx="152" cy="{y + 14}" r="8" fill="{c["accent"] if first else c["mute"]}"/>')
        b.append(rect(168, y + 10, 90 if first else 70 + i * 6, 8, c['text'] if first else c['mute'], 3))
    if hot:
        b.append(ring(c, 136, 140, 150, 28))
    b.append(f'<line x1="300" y1="64" x2="300" y2="370" stroke="{c["line"]}"/>')
    b.append(bars(c, 318, 86, [160]))
    on = c['accent'] if switch_hot else c['mute']
    b.append(rect(540, 80, 38, 20, on, 10))
    b.append(f'<circle cx="{566 if switch_hot else 552}" cy="90" r="7" fill="{c["win"]}"/>')
    if switch_hot:
        b.append(ring(c, 540, 80, 38, 20))
        b.append(cursor(c, 566, 94))
    b.append(bars(c, 318, 124, [240, 200, 250, 150, 220, 190], gap=22))
    return ''.join(b)


def step2(c):
    return window(c, provider_list(c, hot=True) + cursor(c, 250, 158), sidebar_hot=2)


def step3(c):
    return window(c, provider_list(c, switch_hot=True), sidebar_hot=2)


def paint(c, picker=False, prompt=False, picture=False):
    b = [rect(136, 80, 150, 274, c['bar'], 8), bars(c, 150, 98, [60])]
    b.append(rect(150, 116, 122, 26, c['win'], 6, f'stroke="{c["accent"] if picker else c["line"]}"'))
    b.append(f'<circle cx="164" cy="129" r="6" fill="{c["accent"] if picker else c["mute"]}"/>')
    b.append(rect(176, 125, 70, 8, c['text'] if picker else c['mute'], 3))
    b.append(rect(150, 156, 122, 26, c['win'], 6, f'stroke="{c["accent"] if picker else c["line"]}"'))
    b.append(rect(160, 165, 80, 8, c['text'] if picker else c['mute'], 3))
    if picker:
        b.append(ring(c, 150, 116, 122, 66))
        b.append(cursor(c, 250, 172))
    b.append(bars(c, 150, 200, [100, 80, 110], gap=18))
    # Canvas.
    b.append(rect(300, 80, 284, 222, c['bar'], 8))
    if picture:
        b.append(f'<circle cx="442" cy="170" r="46" fill="{c["soft"]}"/>')
        b.append(f'<path d="M330 290l70-80 45 50 30-28 80 58z" fill="{c["accent"]}" opacity=".85"/>')
        b.append(f'<circle cx="520" cy="118" r="14" fill="{c["accent"]}" opacity=".6"/>')
    else:
        b.append(f'<path d="M420 200l18-24 12 15 7-8 15 17z" fill="{c["mute"]}"/>')
    # Prompt box and Generate button.
    b.append(rect(300, 312, 200, 40, c['win'], 8, f'stroke="{c["accent"] if prompt else c["line"]}"'))
    b.append(bars(c, 312, 322, [150, 110] if prompt else [90], gap=12))
    b.append(rect(510, 316, 74, 32, c['accent'] if prompt else c['mute'], 8))
    b.append(f'<path d="M538 326l12 6-12 6z" fill="{c["win"]}"/>')
    if prompt:
        b.append(ring(c, 510, 316, 74, 32))
        b.append(cursor(c, 560, 334))
    return ''.join(b)


def step4(c):
    return window(c, paint(c) + cursor(c, 86, 148), sidebar_hot=1)


def step5(c):
    return window(c, paint(c, picker=True), sidebar_hot=1)


def step6(c):
    return window(c, paint(c, prompt=True, picture=True), sidebar_hot=1)


STEPS = [step1, step2, step3, step4, step5, step6]


def main():
    for theme, c in THEMES.items():
        for i, step in enumerate(STEPS, 1):
            svg = (f'<svg xmlns="http://www.w3.org/2000/svg" width="{W}" height="{H}" viewBox="0 0 {W} {H}">'
                   '<defs><filter id="shadow" x="-10%" y="-10%" width="120%" height="130%">'
                   f'<feDropShadow dx="0" dy="6" stdDeviation="10" flood-color="#000" flood-opacity="{0.12 if theme == "light" else 0.5}"/>'
                   '</filter></defs>' + step(c) + '</svg>\n')
            with open(os.path.join(HERE, f'cherry-{i}-{theme}.svg'), 'w') as f:
                f.write(svg)


if __name__ == '__main__':
    main()
