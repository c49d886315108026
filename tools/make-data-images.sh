#!/usr/bin/env bash
# Regenerates the images in data/ with ImageMagick. The results are committed; run this only
# to change them. One palette throughout: navy #1f3a5f, teal #2a7f8f, green #2e8b57, red #c0392b.
set -euo pipefail
cd "$(dirname "$0")/../data"
FONT_BOLD=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
strip=(-strip -define png:exclude-chunks=date,time)

# Round mark: coloured disc with a white glyph, drawn at 8x and scaled down for smooth edges.
mark() {  # size colour glyph-draw output
  local s=$1 big=$(($1 * 8))
  convert -size ${big}x${big} xc:none -fill "$2" -draw "circle $((big/2)),$((big/2)) $((big/2)),$((big/16))" \
    -fill none -stroke white -strokewidth $((big/10)) -draw "$3" \
    -resize ${s}x${s} "${strip[@]}" "PNG32:$4"
}
check="stroke-linecap round stroke-linejoin round polyline 28%,52% 44%,68% 73%,36%"
cross="stroke-linecap round line 34%,34% 66%,66% line 66%,34% 34%,66%"
# ImageMagick's draw does not take percentages; expand them per size.
expand() {  # big draw-with-percent
  local big=$1; shift
  echo "$*" | sed -E "s/([0-9]+)%/\$((\1*$big\/100))/g" | while read -r l; do eval "echo \"$l\""; done
}
mark 40 '#2e8b57' "$(expand 320 "$check")" pass.png
mark 24 '#2e8b57' "$(expand 192 "$check")" pass-24.png
mark 24 '#c0392b' "$(expand 192 "$cross")" fail-24.png

# Blank placeholder the size of the small marks, fully transparent.
convert -size 24x24 xc:none "${strip[@]}" PNG32:pixel.png

# A stroked arc as a polyline: this ImageMagick fills partial ellipses and arc paths.
arc() {  # cx cy r from-degrees to-degrees
  awk -v cx=$1 -v cy=$2 -v r=$3 -v a=$4 -v b=$5 'BEGIN { pi = atan2(0, -1); printf "polyline";
    for (t = a; t <= b; t += 5) printf " %.1f,%.1f", cx + r * cos(t * pi / 180), cy + r * sin(t * pi / 180) }'
}

# Speaker glyph.
convert -size 160x160 xc:none -fill '#1f3a5f' \
  -draw "polygon 16,56 48,56 88,20 88,140 48,104 16,104" \
  -fill none -stroke '#1f3a5f' -strokewidth 10 -draw "stroke-linecap round stroke-linejoin round $(arc 88 80 34 -50 50)" \
  -draw "stroke-linecap round stroke-linejoin round $(arc 88 80 62 -50 50)" \
  -resize 20x20 "${strip[@]}" PNG32:speaker-small.png

# Banner: navy to teal, the name on the left, a thin light rule at the bottom. The tagline
# below the name is no part of the picture: the client draws it there in the user's language
# (kestrin_banner_new).
convert -size 640x96 gradient:'#1f3a5f-#2a7f8f' -rotate -90 -resize 640x96! \
  -fill '#ffffff' -font "$FONT_BOLD" -pointsize 34 -annotate +92+54 'Vantle' \
  -fill none -stroke '#ffffff' -strokewidth 4 -draw "roundrectangle 24,22 76,74 12,12" \
  -fill '#ffffff' -stroke none -draw "polygon 42,36 42,60 62,48" \
  -fill '#d6ecef' -draw "rectangle 0,93 640,95" \
  "${strip[@]}" PNG24:header.png

# Window icon: navy rounded square with a white play mark, 16, 32 and 48 pixels.
convert -size 384x384 xc:none -fill '#1f3a5f' -draw "roundrectangle 8,8 376,376 72,72" \
  -fill '#ffffff' -draw "polygon 140,100 140,284 292,192" "$T/icon.png"
convert "$T/icon.png" \( -clone 0 -resize 48x48 \) \( -clone 0 -resize 32x32 \) \( -clone 0 -resize 16x16 \) \
  -delete 0 favicon.ico

# Throbber: a teal arc turning in 12 steps on a faint ring.
frames=()
for i in $(seq 0 11); do
  a=$((i * 30))
  convert -size 192x192 xc:none -fill none -stroke '#d0dde3' -strokewidth 22 -draw "circle 96,96 96,24" \
    -stroke '#2a7f8f' -draw "stroke-linecap round stroke-linejoin round $(arc 96 96 72 $a $((a + 100)))" \
    -resize 24x24 "$T/f$i.png"
  frames+=("$T/f$i.png")
done
convert -dispose background -delay 8 -loop 0 "${frames[@]}" -background none throbber.gif
