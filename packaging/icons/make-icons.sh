#!/bin/sh
# SPDX-License-Identifier: AGPL-3.0-or-later
# Renders the application icon's pictures from folioview.svg (needs ImageMagick). The PNGs are
# kept in the repository, so a build does not need this script.
set -eu
cd "$(dirname "$0")"
for size in 16 24 32 48 256; do
  convert -background none -density 384 folioview.svg -resize "${size}x${size}" "PNG32:folioview-${size}.png"
done
