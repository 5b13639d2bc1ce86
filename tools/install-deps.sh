#!/usr/bin/env bash
# Installs the Debian packages that are missing for the given purpose:
#   install-deps.sh build   cmake and g++, for the host programs
#   install-deps.sh test    everything the tests need as well
#   install-deps.sh bench   what the benchmarks measure with, and the C compiler
#                           that builds their floor program
set -euo pipefail

packages=(cmake g++ make)
if [ "${1:-build}" = bench ]; then
  packages=(strace time gcc libc6-dev)
elif [ "${1:-build}" = test ]; then
  # tmux: the terminal tests; strace: the injected failures and the sync
  # order; util-linux and mount: prlimit, setpriv, unshare and the small file
  # systems of the host tests; the rest: the DOS build, DOSBox, QEMU, fuzzing.
  packages+=(g++-multilib binutils libgtest-dev libgmock-dev python3 tmux dosbox util-linux clang libclang-rt-dev
             qemu-system-x86 mtools dosfstools strace lintian man-db mount)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
