#!/bin/sh
# The main job: the relative conductivity, formation factor and tortuosity
# of a sample's pore space (vorn), and the maps the seed's tools draw from
# its field.
#
#   examples/conductivity.sh [SAMPLE [RESULTS]]
#
# SAMPLE is any sample vorn reads: a TIFF mask (2D), a multi-page TIFF or a
# directory of mask slices (3D); nonzero is pore.  Default: the bundled 3D
# sample examples/stack3d.  RESULTS is a directory for the outputs (default:
# ./results, created): summary.json (vorn's record of the run), field (.tif
# or directory) the potential in the suite's 16-bit encoding, amplitude
# (.tif or directory) the field amplitude map (tesk), clusters.txt the pore
# clusters of the first slice and labels.tif their label image (quorl).
# The seed's tools read one image of unsigned or signed samples up to 16
# bits per file: for other samples (a multi-page file, 32-bit or float
# samples) the amplitude and the clusters are left out, with a line that
# says so.  VORN_BIN names the programs' directory (default build/bin).
# Exit status: vorn's (1 when the solve did not converge), or 1 on any
# failure.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${VORN_BIN:-$here/../build/bin}
sample=${1:-$here/stack3d}
results=${2:-results}

fail() { echo "conductivity: $*" >&2; exit 1; }
[ -e "$sample" ] || fail "$sample: no such mask or slice directory"
for tool in vorn tesk_2d tesk_3d quorl; do
  [ -x "$bin/$tool" ] || fail "$bin/$tool not found: build the suite first (./build.sh)"
done
mkdir -p "$results"

if [ -d "$sample" ]; then
  field=$results/field amplitude=$results/amplitude dims=3d
else
  field=$results/field.tif amplitude=$results/amplitude.tif dims=2d
fi
status=0
"$bin/vorn" --field "$field" --json "$results/summary.json" "$sample" || status=$?
[ -s "$results/summary.json" ] || exit 1  # refused: vorn said why

# The sample's form, as vorn recorded it.
member() { grep -o "\"$1\": [^,]*" "$results/summary.json" | head -n 1 | sed 's/^[^:]*: //; s/"//g'; }
kind=$(member kind)
bits=$(member bits_per_sample)
format=$(member sample_format)
if [ "$kind" = "multi-page file" ] || [ "$bits" -gt 16 ] || [ "$format" = float ]; then
  echo "amplitude and clusters: left out, the seed's tools read no $kind of $bits-bit $format samples"
  exit "$status"
fi
# tesk_3d pairs mask and field slices in byte order of their names, vorn
# numbers the field's in natural order of the mask's.
if [ "$dims" = 3d ] && [ "$(LC_ALL=C ls "$sample")" != "$(LC_ALL=C ls "$sample" | sort -V)" ]; then
  echo "amplitude and clusters: left out, the slices' names sort otherwise by bytes than by number (name them with leading zeros)"
  exit "$status"
fi

[ "$dims" = 2d ] || mkdir -p "$amplitude"
largest=$("$bin/tesk_$dims" "$sample" "$field" 16 "$amplitude")
echo "field amplitude: largest $largest"
first=$sample
[ "$dims" = 2d ] || first=$(grep -o '"first_slice": "[^"]*"' "$results/summary.json" | sed 's/^[^:]*: "//; s/"$//')
"$bin/quorl" "$first" 1- "$results/labels.tif" > "$results/clusters.txt" || true
clusters=$(awk 'NR == 1 { print $1 - 1 }' "$results/clusters.txt")
biggest=$(awk 'NR == 3 { print $1 }' "$results/clusters.txt")
echo "pore clusters in $first: ${clusters:-0}, the largest of ${biggest:-0} pixels (table in $results/clusters.txt)"
exit "$status"
