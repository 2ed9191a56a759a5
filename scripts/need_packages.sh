# Sourced by build.sh and tests/run_all.sh: need_packages PACKAGE... installs
# the Debian packages among them that are missing (through sudo when not
# root), and nothing else, so a prepared machine is left as it is.
need_packages() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -n "$missing" ] || return 0
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing:$missing"
  # shellcheck disable=SC2086
  $sudo apt-get install -y $missing || { $sudo apt-get update && $sudo apt-get install -y $missing; }
}

# What building the suite needs.
BUILD_PACKAGES="cmake g++ pkg-config zlib1g-dev libdeflate-dev libpng-dev"
