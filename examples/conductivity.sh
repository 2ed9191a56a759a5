#!/bin/sh
# The main job: the relative conductivity and formation factor of a sample's
# pore space.
#
#   examples/conductivity.sh [SAMPLE [RESULTS]]
#
# SAMPLE is a 2D mask (a TIFF file) or a directory of mask slices (3D);
# nonzero is pore.  Default: the bundled 3D sample examples/stack3d.
# RESULTS is a directory for the outputs (default: ./results, created):
# field (.tif or directory) the converged potential, amplitude (.tif or
# directory) the field amplitude map, clusters.txt the pore clusters of the
# first slice and labels.tif their label image.
#
# Starts from the linear field, then runs the solver in batches of sweeps
# until both relative currents agree with each other and with the previous
# batch to TOLERANCE, relative to their mean, printing one line per batch,
# and ends with a summary.  Settings, from the environment: VORN_BIN (the
# programs, default build/bin), BATCH (sweeps per batch, default 1000),
# TOLERANCE (relative, default 1e-4), MAX_SWEEPS (default 1000000).
set -eu

here=$(cd "$(dirname "$0")" && pwd)
bin=${VORN_BIN:-$here/../build/bin}
sample=${1:-$here/stack3d}
results=${2:-results}
batch=${BATCH:-1000}
tolerance=${TOLERANCE:-1e-4}
max_sweeps=${MAX_SWEEPS:-1000000}
# Relative currents below this are rounding noise of the solver, not conduction.
ZERO=1e-12

fail() { echo "conductivity: $*" >&2; exit 1; }
[ -e "$sample" ] || fail "$sample: no such mask or slice directory"
for tool in gado_2d vorn_2d_classic tesk_2d gado_3d vorn_3d_classic tesk_3d quorl; do
  [ -x "$bin/$tool" ] || fail "$bin/$tool not found: build the suite first (cmake -S . -B build && cmake --build build)"
done
mkdir -p "$results"
start=$(date +%s.%N)

# Pore pixels and all pixels of one mask image: quorl labels every value
# ("-") or the nonzero ones ("1-"), and the counts of its table add up.
count_pixels() {
  all=$("$bin/quorl" "$1" - | awk 'NR == 3 { print $1 }')
  pores=$("$bin/quorl" "$1" 1- 2>/dev/null | awk 'NR > 2 { n += $1 } END { print n + 0 }') || pores=0
  echo "$pores $all"
}

if [ -d "$sample" ]; then
  dims=3d
  field=$results/field
  amplitude=$results/amplitude
  rm -rf "$field" "$amplitude"
  mkdir -p "$field" "$amplitude"
  slices=$(ls "$sample")
  first=$sample/$(echo "$slices" | head -n 1)
  counts=$(for s in $slices; do count_pixels "$sample/$s"; done)
else
  dims=2d
  field=$results/field.tif
  amplitude=$results/amplitude.tif
  first=$sample
  counts=$(count_pixels "$sample")
fi
porosity=$(echo "$counts" | awk '{ p += $1; n += $2 } END { printf "%.4f", p / n }')

echo "sample $sample ($dims), porosity $porosity"
"$bin/gado_$dims" "$sample" 16 "$field"

sweeps=0
warning=""
previous=""
converged=no
while [ "$sweeps" -lt "$max_sweeps" ]; do
  # The solver warns of isolated pore pairs at every batch: say it once.
  if ! line=$("$bin/vorn_${dims}_classic" "$sample" "$field" "$batch" "$field" 2>"$results/solver.log"); then
    cat "$results/solver.log" >&2
    exit 1
  fi
  [ -s "$results/solver.log" ] && warning=$(cat "$results/solver.log")
  sweeps=$((sweeps + batch))
  currents=$(echo "$line" | awk '{ print $1, $2 }')
  # Relative agreement, so that a sample of formation factor 100 is held to
  # the same digits as one of 10.  The first batch has nothing to agree with
  # (NF < 4); the test is written without NaN, which awks compare unalike.
  # Currents below ZERO are rounding noise: a sample whose pore space does
  # not join the electrodes relaxes to that, and agrees there.
  report=$(echo "$currents $previous" | awk -v sweeps="$sweeps" -v tolerance="$tolerance" -v zero="$ZERO" '
    function abs(v) { return v < 0 ? -v : v }
    {
      d = abs($1 - $2)
      limit = tolerance * abs($1 + $2) / 2
      if (limit < zero) limit = zero
      printf "sweeps %8d  currents %.6f %.6f  difference %.2e\n", sweeps, $1, $2, d
      print (NF == 4 && d <= limit && abs($1 - $3) <= limit && abs($2 - $4) <= limit) ? "converged" : "going on"
    }')
  echo "$report" | head -n 1
  previous=$currents
  if [ "$(echo "$report" | tail -n 1)" = converged ]; then converged=yes; break; fi
done

[ -z "$warning" ] || echo "solver: $warning (isolated pore pairs are left at 0)"
echo "field amplitude: largest $("$bin/tesk_$dims" "$sample" "$field" 16 "$amplitude")"
"$bin/quorl" "$first" 1- "$results/labels.tif" > "$results/clusters.txt" || true
clusters=$(awk 'NR == 1 { print $1 - 1 }' "$results/clusters.txt")
largest=$(awk 'NR == 3 { print $1 }' "$results/clusters.txt")
echo "pore clusters in $first: ${clusters:-0}, the largest of ${largest:-0} pixels (table in $results/clusters.txt)"

end=$(date +%s.%N)
echo "$currents $porosity $sweeps $start $end $converged" | awk -v zero="$ZERO" '{
  sigma = ($1 + $2) / 2
  if (sigma < zero) sigma = 0
  print "summary"
  printf "  porosity                 %.4f\n", $3
  printf "  relative conductivity    %.6f\n", sigma
  if (sigma > 0) printf "  formation factor         %.4f\n", 1 / sigma
  else print "  formation factor         infinite (the pore space does not join the electrodes)"
  printf "  sweeps                   %d%s\n", $4, $7 == "yes" ? "" : " (not converged)"
  printf "  wall time                %.1f s\n", $6 - $5 }'
[ "$converged" = yes ] || exit 1
