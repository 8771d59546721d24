#!/bin/sh
# Installs the Debian packages the build needs when some are missing, so that
# `make demo` and `make test` work on a fresh machine; `deps.sh bench` adds
# what `make bench` needs for its real photograph (a JPEG and a decoder), and
# `deps.sh farm` what `make test-farm` runs the README's farm jobs on (Slurm,
# munge, GNU parallel; the test starts daemons of its own, and on a machine
# with systemd the packages start Debian's munge service, which it leaves alone).
# `deps.sh coverage` adds the profile tools of `make coverage` (llvm-profdata, llvm-cov).
# Needs root (or sudo) only when something is missing.
set -eu
pkgs="cmake g++ clang clang-format-14 libgtest-dev libbenchmark-dev libpng-dev libclang-rt-14-dev ninja-build pkg-config"
# cpack's Debian packages: dpkg-shlibdeps, and file to tell the binaries
pkgs="$pkgs dpkg-dev file"
# strace: the OpenImageIO plug-in's test of how often a file is opened and read
pkgs="$pkgs strace"
# the OpenImageIO plug-in and the programs its tests run; numpy because the
# Python module hands pictures over as numpy arrays and does not bring it along
pkgs="$pkgs libopenimageio-dev openimageio-tools python3-openimageio python3-numpy"
# the desktop integrations and the programs their tests run: the gdk-pixbuf
# loader (eog, gdk-pixbuf-thumbnailer), the MIME definition (xdg-mime with
# gio), Pillow and imageio, and an X server without a screen with xwd for
# eog's screenshot
pkgs="$pkgs libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin eog xvfb xauth x11-apps shared-mime-info xdg-utils"
pkgs="$pkgs libglib2.0-bin python3-pil python3-imageio python3-pip"
if [ "${1:-}" = bench ]; then pkgs="$pkgs netpbm mate-backgrounds"; fi
if [ "${1:-}" = farm ]; then pkgs="$pkgs slurm-wlm munge parallel"; fi
if [ "${1:-}" = coverage ]; then pkgs="$pkgs llvm"; fi
need=""
for p in $pkgs; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] && exit 0
echo "installing:$need" >&2
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
$sudo apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $need
