# Sourced by the project's scripts. Finds a CPython 3.14 with headers, or provisions one in a cached
# Debian unstable root, and runs commands with it.
#
#   bw_provision            make sure the toolchain exists (cached; a second call takes seconds)
#   bw_provision_peers      make sure the interoperability peers exist (cached the same way)
#   bw_peers_path           the directory to put on PYTHONPATH for the peers (may print nothing)
#   bw_run CMD...           run CMD from the repository root where python3.14, g++ and cmake work
#
# A provisioning step that fails prints one line naming the step and its log, and exits with status 1.
#
# Settings (environment):
#   BRACKWELL_CACHE         where the Debian root lives (default ~/.cache/brackwell)
#   BRACKWELL_MIRROR        Debian mirror URL (default: taken from this machine's apt sources)
#   BRACKWELL_USE_ROOT=1    use the Debian root even when the host has python3.14 with headers

BW_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BW_CACHE=${BRACKWELL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/brackwell}
BW_ROOT=$BW_CACHE/sid-root
# A cached root installs whatever this list names and its stamp does not (see bw_install_root).
BW_ROOT_PACKAGES="python3.14 python3.14-dev python3.14-dbg python3.14-venv g++ cmake make
  python3-pytest python3-hypothesis python3-clickhouse-driver python3-zstd python3-pip python3-scikit-build-core python3-mypy
  valgrind ca-certificates tzdata clang libclang-rt-dev llvm"
# What the host's python3.14 gets instead, in a virtual environment in the worktree (the C++ compiler
# is the host's).
BW_VENV=$BW_REPO/build/host-venv
BW_VENV_LOG=$BW_REPO/build/host-venv.log
BW_VENV_PACKAGES="pytest hypothesis clickhouse-driver cmake mypy"

# The peers the interoperability tests check the package against, installed with pip. ClickHouse's
# engine runs in-process from chdb-core; the `chdb` package on top of it only adds pandas and pyarrow
# front ends, which the tests never use, so it is left out. The columnar libraries (pyarrow, NumPy,
# pandas, polars, duckdb) take and give Arrow data, and clickhouse-connect's columnar readers are measured
# against; lz4 and brotli read and write compressed files, clickhouse-cityhash lets clickhouse-driver
# compress its blocks, and requests, urllib3 and httpx are the HTTP clients that read ClickHouse's
# responses; the rest are their dependencies, listed because pip installs nothing unlisted here. Bump a
# pin deliberately: a changed list reinstalls. (clickhouse-driver, the other peer, is a Debian package
# above, with python3-zstd for its ZSTD compression.)
BW_PEER_PACKAGES="chdb-core==26.11.1 pyarrow==26.0.1 numpy==2.5.5 pandas==3.1.2 python-dateutil==4.0.0 tzdata==2026.6 \
polars==2.2.0 polars-runtime-32==2.2.0 clickhouse-connect==1.14.0 clickhouse-connect-core==0.2.3 \
certifi==2026.10.19.post1 urllib3==2.8.1 duckdb==2.0.1 \
lz4==4.4.5 clickhouse-cityhash==1.0.2.6 brotli==1.2.1 requests==2.34.2 charset-normalizer==3.5.2 idna==3.20 \
httpx==0.28.1 httpcore==1.0.9 h11==0.16.0 anyio==4.16.0 sniffio==1.3.1"
# Where they go inside the Debian root: beside, not into, the system's Python packages.
BW_PEERS_DIR=/opt/brackwell-peers

bw_log() { printf '[brackwell] %s\n' "$*" >&2; }

bw_die() { bw_log "error: $*"; exit 1; }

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
    [ -n "$url" ] || bw_die "no Debian mirror in this machine's apt sources; set BRACKWELL_MIRROR"
    echo "$url"
}

# True when the file $1 holds exactly the text $2.
bw_stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# Prints the packages of the list $1 that the stamp file $2 does not name.
bw_missing_packages() {
    local installed=" " package
    if [ -f "$2" ]; then installed=" $(tr -s '[:space:]' ' ' <"$2") "; fi
    for package in $1; do
        case $installed in *" $package "*) ;; *) echo "$package" ;; esac
    done
}

# Runs the function $1 holding the cache's lock, so that worktrees sharing a cache provision it one at a
# time; the function checks its stamp again first, as the run it waited for may have done the work.
# set -e does not reach inside (the subshell is the left side of ||): each step handles its own failure.
bw_with_cache_lock() {
    mkdir -p "$BW_CACHE" || bw_die "cannot create the cache directory $BW_CACHE"
    (
        exec 9>>"$BW_CACHE/lock" || bw_die "cannot open $BW_CACHE/lock"
        if ! flock -n 9; then
            bw_log "waiting for another run that is provisioning $BW_CACHE"
            flock 9 || bw_die "cannot lock $BW_CACHE/lock"
        fi
        "$1"
    ) || exit 1
}

# The root resolves names as the host does now, and trusts the certificate authorities this machine
# trusts locally (an egress proxy's, say), so apt and pip in it reach the network the host's way.
bw_root_network() {
    local certs=(/usr/local/share/ca-certificates/*.crt)
    cp -L /etc/resolv.conf "$BW_ROOT/etc/resolv.conf" || bw_die "cannot copy /etc/resolv.conf into $BW_ROOT"
    [ -e "${certs[0]}" ] || return 0
    { mkdir -p "$BW_ROOT/usr/local/share/ca-certificates" && cp "${certs[@]}" "$BW_ROOT/usr/local/share/ca-certificates/"; } \
        || bw_die "cannot copy this machine's certificate authorities into $BW_ROOT"
}

bw_bootstrap_root() {
    local mirror log=$BW_CACHE/debootstrap.log host_log=$BW_CACHE/host-apt.log
    mirror=$(bw_mirror) || exit 1
    if ! command -v debootstrap >/dev/null 2>&1; then
        command -v apt-get >/dev/null 2>&1 || bw_die "building the Debian root needs debootstrap, and there is no apt-get to install it"
        bw_log "installing debootstrap with this machine's apt (log: $host_log)"
        { apt-get -o DPkg::Lock::Timeout=600 update &&
            DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y debootstrap; } >"$host_log" 2>&1 \
            || bw_die "installing debootstrap with this machine's apt failed; log: $host_log"
    fi
    bw_log "creating a Debian unstable root in $BW_ROOT (log: $log)"
    # In a mount namespace of its own, the mounts debootstrap makes in the new root go when it does,
    # even when it is killed: what an interrupted run leaves in .partial is only files.
    { rm -rf --one-file-system "$BW_ROOT.partial" &&
        unshare -m -- debootstrap --variant=minbase sid "$BW_ROOT.partial" "$mirror"; } >"$log" 2>&1 \
        || bw_die "debootstrap failed; log: $log"
    # Whatever stands at $BW_ROOT has no apt-get (bw_chroot's mount points, say): it is not a root.
    { rm -rf --one-file-system "$BW_ROOT" && mv "$BW_ROOT.partial" "$BW_ROOT"; } \
        || bw_die "cannot move $BW_ROOT.partial to $BW_ROOT"
}

# The stamp names every package installed so far. Installing only adds, so a root whose stamp names
# all of the list is ready, and worktrees whose lists differ share one root without reinstalling
# for each other.
bw_install_root() {
    local stamp=$BW_ROOT/.brackwell-packages log=$BW_CACHE/apt.log
    if [ -z "$(bw_missing_packages "$BW_ROOT_PACKAGES" "$stamp")" ]; then return 0; fi
    [ -x "$BW_ROOT/usr/bin/apt-get" ] || bw_bootstrap_root
    bw_root_network
    bw_log "installing the toolchain into the Debian root (log: $log)"
    # dpkg first finishes what an interrupted install left unconfigured. The lock timeouts let a
    # worktree whose scripts predate the cache's lock install at the same time.
    # shellcheck disable=SC2086
    bw_chroot "/" env DEBIAN_FRONTEND=noninteractive sh -c \
        "dpkg --configure -a && apt-get -o DPkg::Lock::Timeout=600 -o Acquire::Check-Valid-Until=false update -qq && apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends $(echo $BW_ROOT_PACKAGES) && update-ca-certificates" \
        >"$log" 2>&1 || bw_die "package install into the Debian root failed; log: $log"
    { { if [ -f "$stamp" ]; then cat "$stamp"; fi; echo "$BW_ROOT_PACKAGES"; } | tr -s '[:space:]' '\n' | sort -u >"$stamp.new" &&
        mv "$stamp.new" "$stamp"; } || bw_die "cannot write $stamp"
}

bw_install_root_peers() {
    local dir=$BW_ROOT$BW_PEERS_DIR log=$BW_CACHE/pip.log
    if bw_stamp_matches "$dir/.brackwell-peers" "$BW_PEER_PACKAGES"; then return 0; fi
    bw_root_network
    bw_log "installing the interoperability peers into the Debian root ($BW_PEER_PACKAGES; log: $log)"
    # shellcheck disable=SC2016,SC2086
    { rm -rf "$dir.partial" &&
        bw_chroot "/" sh -c 'update-ca-certificates && exec "$@"' sh python3.14 -m pip install -q --no-deps --no-compile \
            --disable-pip-version-check --root-user-action=ignore --target "$BW_PEERS_DIR.partial" $BW_PEER_PACKAGES; } \
        >"$log" 2>&1 || bw_die "peer install into the Debian root failed; log: $log"
    { echo "$BW_PEER_PACKAGES" >"$dir.partial/.brackwell-peers" && rm -rf "$dir" && mv "$dir.partial" "$dir"; } \
        || bw_die "cannot move the peers into $dir"
}

bw_provision_venv() {
    local stamp=$BW_VENV/.brackwell-packages
    if bw_stamp_matches "$stamp" "$BW_VENV_PACKAGES"; then return 0; fi
    mkdir -p "$BW_REPO/build" || bw_die "cannot create $BW_REPO/build"
    # venv makes pip last: a venv without it is what an interrupted run left.
    if [ ! -x "$BW_VENV/bin/pip" ]; then
        bw_log "using the host's python3.14; creating $BW_VENV (log: $BW_VENV_LOG)"
        python3.14 -m venv --clear "$BW_VENV" >"$BW_VENV_LOG" 2>&1 \
            || bw_die "creating a virtual environment with the host's python3.14 failed; log: $BW_VENV_LOG"
    fi
    bw_log "installing the test tools into $BW_VENV (log: $BW_VENV_LOG)"
    # shellcheck disable=SC2086
    "$BW_VENV/bin/pip" install -q --disable-pip-version-check $BW_VENV_PACKAGES >>"$BW_VENV_LOG" 2>&1 \
        || bw_die "installing the test tools into $BW_VENV failed; log: $BW_VENV_LOG"
    echo "$BW_VENV_PACKAGES" >"$stamp" || bw_die "cannot write $stamp"
}

bw_provision_peers() {
    if bw_host_has_python314; then
        local stamp=$BW_VENV/.brackwell-peers
        if bw_stamp_matches "$stamp" "$BW_PEER_PACKAGES"; then return 0; fi
        bw_log "installing the interoperability peers into $BW_VENV ($BW_PEER_PACKAGES; log: $BW_VENV_LOG)"
        # shellcheck disable=SC2086
        "$BW_VENV/bin/pip" install -q --disable-pip-version-check --no-deps $BW_PEER_PACKAGES >>"$BW_VENV_LOG" 2>&1 \
            || bw_die "peer install into $BW_VENV failed; log: $BW_VENV_LOG"
        echo "$BW_PEER_PACKAGES" >"$stamp" || bw_die "cannot write $stamp"
        return 0
    fi
    bw_stamp_matches "$BW_ROOT$BW_PEERS_DIR/.brackwell-peers" "$BW_PEER_PACKAGES" || bw_with_cache_lock bw_install_root_peers
}

bw_peers_path() {
    if [ "${BRACKWELL_IN_ROOT:-0}" = 1 ] && [ -d "$BW_PEERS_DIR" ]; then echo "$BW_PEERS_DIR"; fi
}

# Runs a command inside the Debian root, in its own mount namespace, with the repository and /proc,
# /dev and /sys bound at the same paths, from directory $1.
bw_chroot() {
    local dir=$1; shift
    mkdir -p "$BW_ROOT$BW_REPO" || return 1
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
    if bw_host_has_python314; then bw_provision_venv; return 0; fi
    [ "$(id -u)" = 0 ] || bw_die "no python3.14 with headers on this host, and building the Debian root needs root"
    if [ -z "$(bw_missing_packages "$BW_ROOT_PACKAGES" "$BW_ROOT/.brackwell-packages")" ]; then return 0; fi
    bw_with_cache_lock bw_install_root
}

bw_run() {
    if bw_host_has_python314; then
        (cd "$BW_REPO" && PATH=$BW_VENV/bin:$PATH "$@")
    else
        bw_chroot "$BW_REPO" "$@"
    fi
}
