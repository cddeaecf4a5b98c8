#!/usr/bin/env bash
# Draws the program's icon and writes it in the sizes the desktop asks for.
# Needs ImageMagick's convert. The PNGs are committed; run this only to change the drawing.
set -euo pipefail
cd "$(dirname "$0")"

convert -size 256x256 xc:none \
  -fill '#1f6fd1' -stroke '#0f4a96' -strokewidth 6 -draw 'roundrectangle 10,10 245,245 40,40' \
  -stroke none -fill '#ffffff' -draw 'circle 128,104 128,36' \
  -fill '#1f6fd1' -draw 'polygon 106,70 106,138 162,104' \
  -fill '#ffffff' -draw 'polygon 92,176 164,176 128,226' \
  -draw 'rectangle 116,150 140,178' \
  PNG32:tavuvdl-256.png

for size in 48 32 16; do
  convert tavuvdl-256.png -filter Lanczos -resize "${size}x${size}" PNG32:"tavuvdl-${size}.png"
done
