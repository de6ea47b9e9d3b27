# Sourced by the project's scripts. Finds a CPython 3.14 with headers, or provisions one in a cached
# Debian unstable root, and runs commands with it.
#
#   bw_provision            make sure the toolchain exists (cached; a second call takes seconds)
#   bw_provision_peers      make sure the interoperability peers exist (cached the same way)
#   bw_peers_path           the directory to put on PYTHONPATH for the peers (may print nothing)
#   bw_run CMD...           run CMD from the repository root where python3.14, g++ and cmake work
#
# Settings (environment):
#   BRACKWELL_CACHE         where the Debian root lives (default ~/.cache/brackwell)
#   BRACKWELL_MIRROR        Debian mirror URL (default: taken from this machine's apt sources)
#   BRACKWELL_USE_ROOT=1    use the Debian root even when the host has python3.14 with headers

BW_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BW_CACHE=${BRACKWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brackwell}
BW_ROOT=$BW_CACHE/sid-root
# A cached root installs whatever this list names and its stamp does not (see bw_provision_root).
BW_ROOT_PACKAGES="python3.14 python3.14-dev python3.14-dbg python3.14-venv g++ cmake make
  python3-pytest python3-hypothesis python3-clickhouse-driver python3-pip python3-scikit-build-core python3-mypy
  valgrind ca-certificates tzdata clang libclang-rt-dev llvm"
# What the host's python3.14 gets instead, in build/host-venv (the C++ compiler is the host's).
BW_VENV_PACKAGES="pytest hypothesis clickhouse-driver cmake mypy"

# The peers the interoperability tests check the package against, installed with pip. ClickHouse's
# engine runs in-process from chdb-core; the `chdb` package on top of it only adds pandas and pyarrow
# front ends, which the tests never use, so it is left out. Bump the pin deliberately: a changed list
# reinstalls. (clickhouse-driver, the other peer, is a Debian package above.)
BW_PEER_PACKAGES="chdb-core==26.11.1"
# Where they go inside the Debian root: beside, not into, the system's Python packages.
BW_PEERS_DIR=/opt/brackwell-peers

bw_log() { printf '[brackwell] %s\n' "$*" >&2; }

bw_host_has_python314() {
    [ "${BRACKWELL_USE_ROOT:-0}" != 1 ] || return 1
    command -v python3.14 >/dev/null 2>&1 || return 1
    python3.14 - <<'PY' >/dev/null 2>&1
import os, sysconfig
raise SystemExit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
PY
}

bw_mirror() {
    if [ -n "${BRACKWELL_MIRROR:-}" ]; then echo "$BRACKWELL_MIRROR"; return; fi
    local url
    url=$(grep -hs -E '^URIs:' /etc/apt/sources.list.d/*.sources | awk '{print $2}' | grep -v security | grep '/debian/\?$' | head -n1)
    [ -n "$url" ] || url=$(grep -hs -E '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list | awk '{print $2}' | grep -v security | grep '/debian/\?$' | head -n1)
    [ -n "$url" ] || { bw_log "no Debian mirror in this machine's apt sources; set BRACKWELL_MIRROR"; return 1; }
    echo "$url"
}

# Prints the packages of the list $1 that the stamp file $2 does not name.
bw_missing_packages() {
    local installed package
    installed=" $(cat "$2" 2>/dev/null | tr -s '[:space:]' ' ') "
    for package in $1; do
        case $installed in *" $package "*) ;; *) echo "$package" ;; esac
    done
}

# The stamp names every package installed so far. Installing only adds, so a root whose stamp names
# all of the list is ready, and worktrees whose lists differ share one root without reinstalling
# for each other.
bw_provision_root() {
    local stamp=$BW_ROOT/.brackwell-packages
    if [ -z "$(bw_missing_packages "$BW_ROOT_PACKAGES" "$stamp")" ]; then return 0; fi
    local mirror
    mirror=$(bw_mirror) || return 1
    if [ ! -x "$BW_ROOT/usr/bin/apt-get" ]; then
        command -v debootstrap >/dev/null 2>&1 || {
            bw_log "installing debootstrap"
            apt-get update -qq && apt-get install -y -qq debootstrap >/dev/null
        } || return 1
        bw_log "creating a Debian unstable root in $BW_ROOT (about a minute)"
        rm -rf "$BW_ROOT.partial"
        mkdir -p "$BW_CACHE"
        debootstrap --variant=minbase sid "$BW_ROOT.partial" "$mirror" >"$BW_CACHE/debootstrap.log" 2>&1 \
            || { bw_log "debootstrap failed, see $BW_CACHE/debootstrap.log"; return 1; }
        mv "$BW_ROOT.partial" "$BW_ROOT"
    fi
    bw_log "installing the toolchain into the Debian root"
    cp -L /etc/resolv.conf "$BW_ROOT/etc/resolv.conf"
    # Certificate authorities this machine trusts locally (an egress proxy's, say) are trusted inside too,
    # so pip in the root reaches the package index the way the host does.
    mkdir -p "$BW_ROOT/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$BW_ROOT/usr/local/share/ca-certificates/" 2>/dev/null || true
    # Another worktree may be installing into the same root: wait for its lock rather than fail.
    # shellcheck disable=SC2086
    bw_chroot "/" env DEBIAN_FRONTEND=noninteractive sh -c \
        "apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Check-Valid-Until=false update -qq && apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $(echo $BW_ROOT_PACKAGES) && update-ca-certificates" \
        >"$BW_CACHE/apt.log" 2>&1 || { bw_log "package install failed, see $BW_CACHE/apt.log"; return 1; }
    { if [ -f "$stamp" ]; then cat "$stamp"; fi; echo "$BW_ROOT_PACKAGES"; } | tr -s '[:space:]' '\n' | sort -u >"$stamp.new"
    mv "$stamp.new" "$stamp"
}

bw_provision_peers() {
    if bw_host_has_python314; then
        local venv=$BW_REPO/build/host-venv
        local stamp=$venv/.brackwell-peers
        if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$BW_PEER_PACKAGES" ]; then return 0; fi
        bw_log "installing the interoperability peers into $venv"
        # shellcheck disable=SC2086
        "$venv/bin/pip" install -q --no-deps $BW_PEER_PACKAGES || return 1
        echo "$BW_PEER_PACKAGES" >"$stamp"
        return 0
    fi
    local dir=$BW_ROOT$BW_PEERS_DIR
    local stamp=$dir/.brackwell-peers
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$BW_PEER_PACKAGES" ]; then return 0; fi
    bw_log "installing the interoperability peers into the Debian root ($BW_PEER_PACKAGES)"
    rm -rf "$dir.partial"
    # shellcheck disable=SC2086
    bw_chroot "/" python3.14 -m pip install -q --no-deps --no-compile --disable-pip-version-check \
        --root-user-action=ignore --target "$BW_PEERS_DIR.partial" $BW_PEER_PACKAGES >"$BW_CACHE/pip.log" 2>&1 \
        || { bw_log "peer install failed, see $BW_CACHE/pip.log"; return 1; }
    echo "$BW_PEER_PACKAGES" >"$dir.partial/.brackwell-peers"
    rm -rf "$dir" && mv "$dir.partial" "$dir"
}

bw_peers_path() {
    if [ "${BRACKWELL_IN_ROOT:-0}" = 1 ] && [ -d "$BW_PEERS_DIR" ]; then echo "$BW_PEERS_DIR"; fi
}

# Runs a command inside the Debian root, in its own mount namespace, with the repository and /proc,
# /dev and /sys bound at the same paths, from directory $1.
bw_chroot() {
    local dir=$1; shift
    mkdir -p "$BW_ROOT$BW_REPO"
    unshare -m -- bash -c '
        set -e
        root=$1 repo=$2 dir=$3; shift 3
        mount --rbind /proc "$root/proc"
        mount --rbind /dev "$root/dev"
        mount --rbind /sys "$root/sys"
        mount --bind "$repo" "$root$repo"
        exec chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin \
            LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" PYTHONDONTWRITEBYTECODE=1 \
            BRACKWELL_IN_ROOT=1 ${BW_PASS_ENV:-} sh -c "cd \"\$0\" && exec \"\$@\"" "$dir" "$@"
    ' bw "$BW_ROOT" "$BW_REPO" "$dir" "$@"
}

bw_provision() {
    if bw_host_has_python314; then
        local venv=$BW_REPO/build/host-venv
        local stamp=$venv/.brackwell-packages
        if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$BW_VENV_PACKAGES" ]; then return 0; fi
        if [ ! -x "$venv/bin/python" ]; then
            bw_log "using the host's python3.14; creating $venv"
            python3.14 -m venv "$venv" || return 1
        fi
        # shellcheck disable=SC2086
        "$venv/bin/pip" install -q $BW_VENV_PACKAGES || return 1
        echo "$BW_VENV_PACKAGES" >"$stamp"
        return 0
    fi
    [ "$(id -u)" = 0 ] || { bw_log "no python3.14 with headers on this host, and building the Debian root needs root"; return 1; }
    bw_provision_root
}

bw_run() {
    if bw_host_has_python314; then
        (cd "$BW_REPO" && PATH=$BW_REPO/build/host-venv/bin:$PATH "$@")
    else
        bw_chroot "$BW_REPO" "$@"
    fi
}
