#!/usr/bin/python3
"""Renders an SVG file with Qt's SVG renderer (what Qt panels draw icons with) to a square PNG
of straight RGBA on a transparent background.

Usage: render_svg_qt.py SVG PNG SIZE
Runs without a display when QT_QPA_PLATFORM=offscreen is set.
"""
import sys

from PyQt5.QtCore import QRectF, Qt
from PyQt5.QtGui import QGuiApplication, QImage, QPainter
from PyQt5.QtSvg import QSvgRenderer


def main():
    if len(sys.argv) != 4:
        print("render_svg_qt: usage: render_svg_qt.py SVG PNG SIZE", file=sys.stderr)
        return 2
    source, target, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
    app = QGuiApplication(sys.argv[:1])
    renderer = QSvgRenderer(source)
    if not renderer.isValid():
        print(f"render_svg_qt: {source} is not a valid SVG document", file=sys.stderr)
        return 1
    image = QImage(size, size, QImage.Format_ARGB32)
    image.fill(Qt.transparent)
    painter = QPainter(image)
    renderer.render(painter, QRectF(0, 0, size, size))
    painter.end()
    if not image.save(target, "PNG"):
        print(f"render_svg_qt: {target} could not be written", file=sys.stderr)
        return 1
    del app
    return 0


if __name__ == "__main__":
    sys.exit(main())
