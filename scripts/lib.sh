# shellcheck shell=bash
# Shared set-up helpers for the scripts in scripts/ (sourced, not run).
#
# Everything here installs only what is missing, so a second run on the same
# machine does no network work at all. Progress goes to stderr; noisy tool
# output goes to log files under build/logs/.

SK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SK_LOGS="$SK_ROOT/build/logs"
SK_JOBS="${SKORVEL_JOBS:-$(nproc 2>/dev/null || echo 2)}"
mkdir -p "$SK_LOGS"

sk_say() { printf '[skorvel] %s\n' "$*" >&2; }

# The cores this process may run on (its affinity, as nproc reads it).
sk_usable_cores() { nproc 2>/dev/null || echo 1; }

# Runs "$@" holding the lock NAME (a file under .venv/), so that scripts run
# side by side do not set up the same environment at once.
sk_locked() {
    local name="$1" fd status
    shift
    mkdir -p "$SK_ROOT/.venv"
    exec {fd}>"$SK_ROOT/.venv/.$name.lock"
    flock "$fd"
    "$@"
    status=$?
    exec {fd}>&-
    return "$status"
}
sk_die() { printf '[skorvel] error: %s\n' "$*" >&2; exit 1; }

# Shows the cause of a failed step: the compiler's and CMake's error and
# warning lines when there are any, else the end of the log.
sk_show_log() {
    local log="$1" hits
    # sed reads the whole stream: an early-exit reader would kill grep under pipefail.
    hits="$(grep -E -A3 'error:|warning:|CMake Error|ERROR:' "$log" | sed -n '1,40p')"
    printf '[skorvel] --- from %s ---\n' "${log#"$SK_ROOT"/}" >&2
    if [ -n "$hits" ]; then
        printf '%s\n' "$hits" >&2
    else
        tail -n 30 "$log" >&2
    fi
    printf '[skorvel] ---\n' >&2
}

# pyenv is set up by the login shell; a bare environment (cron, CI without a
# profile) may lack it on PATH even though the interpreters are there.
sk_pyenv_root() {
    if command -v pyenv >/dev/null 2>&1; then
        pyenv root
    else
        echo "${PYENV_ROOT:-$HOME/.pyenv}"
    fi
}
SK_PYENV_ROOT="$(sk_pyenv_root)"
if [ -d "$SK_PYENV_ROOT/bin" ] && ! command -v pyenv >/dev/null 2>&1; then
    export PATH="$SK_PYENV_ROOT/bin:$SK_PYENV_ROOT/shims:$PATH"
fi

sk_as_root() {
    if [ "$(id -u)" -eq 0 ]; then
        "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo "$@"
    else
        sk_die "need root to run: $*"
    fi
}

sk_deb_installed() {
    [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

# Installs Debian packages, running apt-get update first; LABEL names the log.
sk_apt_install() { sk_locked apt sk_apt_install_unlocked "$@"; }
sk_apt_install_unlocked() {
    local label="$1"
    shift
    local log="$SK_LOGS/apt-$label.log"
    sk_say "installing Debian packages: $* (log: ${log#"$SK_ROOT"/})"
    export DEBIAN_FRONTEND=noninteractive
    : >"$log"
    if ! { sk_apt_get "$log" update -q && sk_apt_get "$log" install -y -q --no-install-recommends "$@"; }; then
        sk_show_log "$log"
        sk_die "apt-get could not install $*"
    fi
}

# apt-get "$@" as root, output appended to LOG. Another apt-get on the
# machine (another clone's set-up, an upgrade) holds dpkg's or the lists'
# lock for a while: that is waited for (60 tries 10 s apart, each waiting
# up to 60 s for dpkg's lock) rather than taken for a failure.
sk_apt_get() {
    local log="$1" try status
    local out="$log.try"
    shift
    for try in $(seq 1 60); do
        status=0
        sk_as_root apt-get -o DPkg::Lock::Timeout=60 "$@" >"$out" 2>&1 </dev/null || status=$?
        cat "$out" >>"$log"
        [ "$status" = 0 ] && { rm -f "$out"; return 0; }
        grep -E -e 'Could not get lock|Unable to (acquire|lock)' "$out" >/dev/null || break
        [ "$try" = 1 ] && sk_say "waiting for another apt-get to let go of its lock"
        printf '[skorvel] lock held: try %s again\n' "$try" >>"$log"
        sleep 10
    done
    rm -f "$out"
    return 1
}

# Debian packages the build needs: libbloom itself and a C++ toolchain.
# apt-get update runs only when something has to be installed.
sk_ensure_system_packages() {
    local missing=()
    sk_deb_installed libbloom-dev || missing+=(libbloom-dev)
    command -v c++ >/dev/null 2>&1 || missing+=(g++)
    command -v make >/dev/null 2>&1 || missing+=(make)
    [ "${#missing[@]}" -eq 0 ] && return 0
    sk_apt_install build "${missing[@]}"
}

sk_cmake_ok() {
    # The project needs CMake 3.18 or newer.
    local v
    v="$(cmake --version 2>/dev/null | sed -n 's/^cmake version \([0-9][0-9]*\.[0-9][0-9]*\).*/\1/p')"
    [ -n "$v" ] || return 1
    local major="${v%%.*}" minor="${v#*.}"
    [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 18 ]; }
}

sk_ninja_ok() { ninja --version >/dev/null 2>&1; }

# Installs REQS (one string of words) with pip into the venv VENV, made with
# the interpreter PY if it is not there; its pip is first brought to one that
# reads today's packages (the last for 3.6 on 3.6). Output goes to LOG,
# which is shown on failure.
sk_pip_into() {
    local venv="$1" py="$2" log="$3" reqs="$4" pipv
    # shellcheck disable=SC2086  # reqs is a list of words on purpose
    if ! {
        [ -x "$venv/bin/python" ] || "$py" -m venv "$venv"
        pipv="$("$venv/bin/python" -c 'import pip; print(pip.__version__.split(".")[0])')"
        if "$venv/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 6))'; then
            [ "$pipv" -ge 21 ] || "$venv/bin/python" -m pip install --no-input -U "pip<22"
        elif [ "$pipv" -lt 21 ]; then
            "$venv/bin/python" -m pip install --no-input -U pip
        fi
        "$venv/bin/python" -m pip install --disable-pip-version-check --no-input -U $reqs
    } >"$log" 2>&1 </dev/null; then
        sk_show_log "$log"
        return 1
    fi
}

# Makes (or reuses) the tool environment .venv/NAME with the PyPI packages
# REQS (one string of words) and prints its folder. A stamp of the
# requirements lets a re-run skip pip; LABEL names the log.
sk_tool_venv() { sk_locked "$1" sk_tool_venv_unlocked "$@"; }
sk_tool_venv_unlocked() {
    local name="$1" reqs="$2" venv="$SK_ROOT/.venv/$1" log="$SK_LOGS/$1-pip.log" tpy
    if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.skorvel-requirements" 2>/dev/null)" = "$reqs" ]; then
        echo "$venv"
        return 0
    fi
    sk_say "installing $reqs into ${venv#"$SK_ROOT"/} (log: ${log#"$SK_ROOT"/})"
    tpy="$(sk_find_python default)" || { sk_say "no python3 to install $reqs with"; return 1; }
    sk_pip_into "$venv" "$tpy" "$log" "$reqs" || return 1
    echo "$reqs" >"$venv/.skorvel-requirements"
    echo "$venv"
}

# cmake and ninja from PyPI into .venv/tools when the machine lacks them.
# (A pyenv shim can exist while the command behind it does not, so each tool
# is judged by running it.)
sk_ensure_build_tools() {
    local tools="$SK_ROOT/.venv/tools"
    [ -x "$tools/bin/cmake" ] && export PATH="$tools/bin:$PATH"
    local want=()
    sk_cmake_ok || want+=("cmake>=3.18")
    sk_ninja_ok || want+=(ninja)
    [ "${#want[@]}" -eq 0 ] && return 0
    tools="$(sk_tool_venv tools "${want[*]}")" || sk_die "could not install ${want[*]}"
    export PATH="$tools/bin:$PATH"
    sk_cmake_ok || sk_die "cmake >= 3.18 is still not usable"
}

# Prints the path of a working interpreter for "default" (python3) or "X.Y":
# pyenv's newest X.Y.N first, then pythonX.Y on PATH. Fails when absent.
sk_find_python() {
    local ver="$1" cand best="" dir
    if [ "$ver" = default ]; then
        cand="$(python3 -c 'import sys; print(sys.executable)' 2>/dev/null)" || return 1
        [ -n "$cand" ] && echo "$cand"
        return
    fi
    for dir in "$SK_PYENV_ROOT/versions/$ver".*; do
        [[ "${dir##*/}" =~ ^${ver//./\\.}\.[0-9]+$ ]] || continue
        "$dir/bin/python" -c 'import sys' >/dev/null 2>&1 || continue
        best="$(printf '%s\n%s\n' "$best" "$dir" | sed '/^$/d' | sort -V | tail -n 1)"
    done
    if [ -n "$best" ]; then
        echo "$best/bin/python"
        return 0
    fi
    if command -v "python$ver" >/dev/null 2>&1; then
        cand="$("python$ver" -c 'import sys; print(sys.executable)' 2>/dev/null)" || return 1
        [ -n "$cand" ] && echo "$cand" && return 0
    fi
    return 1
}

# "3.11" for an interpreter path.
sk_py_version() {
    "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
}

# "py311" for "3.11": the name of the build dir and of the test venv.
sk_tag() { echo "py${1//./}"; }

# Configures and builds the module for one interpreter into build/TAG, with
# any further CMake arguments. Prints the build dir on success.
sk_build() {
    local py="$1" tag="$2"
    shift 2
    local bdir="$SK_ROOT/build/$tag" log="$SK_LOGS/$tag-build.log"
    local gen=()
    # Keep the generator of an existing build dir (others may have configured
    # it by hand); choose Ninja only for a new one.
    if [ ! -f "$bdir/CMakeCache.txt" ] && sk_ninja_ok; then
        gen=(-G Ninja)
    fi
    if ! {
        cmake -S "$SK_ROOT" -B "$bdir" "${gen[@]}" \
            -DPython_EXECUTABLE="$py" -DSKORVEL_WERROR=ON "$@" &&
        cmake --build "$bdir" -j "$SK_JOBS"
    } >"$log" 2>&1 </dev/null; then
        sk_show_log "$log"
        return 1
    fi
    echo "$bdir"
}

# Sets py (the default python3, resolved), ver ("3.11") and vpy (its test
# venv's python) for the commands that check one interpreter; WHAT is as for
# sk_test_requirements; a second argument NAME makes the venv .venv/NAME-pyXY,
# one of its own.
# shellcheck disable=SC2034  # set for the calling script
sk_default_test_python() {
    py="$(sk_find_python default)" || sk_die "no python3 on PATH"
    py="$(readlink -f "$py")"
    ver="$(sk_py_version "$py")"
    vpy="$(sk_ensure_test_venv "$py" "$ver" "${2:+$2-}$(sk_tag "$ver")" "${1:-all}")" ||
        sk_die "could not prepare the test venv"
}

# Test packages per interpreter, for what a script runs: "core" (the module's
# own tests), "dask" (also the Dask example), "all" (also Spark). 3.6 is
# frozen at what still supports it.
sk_test_requirements() {
    local ver="$1" what="${2:-all}" reqs
    case "$ver" in
        3.6) reqs="pytest>=6.2,<7.1 hypothesis>=6,<6.32 mypy" ;;
        *) reqs="pytest>=7 hypothesis>=6 mypy" ;;
    esac
    [ "$what" = core ] || reqs+=" distributed"
    [ "$what" = all ] && reqs+="$(sk_spark_requirement "$ver")"
    echo "$reqs"
}

# PySpark (about 400 MB: it carries Spark itself) and spaCy for the default
# python3 only, where the Spark example and the spaCy component are tested;
# they need Python 3.9 or newer (Spark also Java, which the test checks for).
# Other interpreters skip those tests.
sk_spark_requirement() {
    local default_py default_ver
    default_py="$(sk_find_python default)" || return 0
    default_ver="$(sk_py_version "$default_py")" || return 0
    [ "$1" = "$default_ver" ] || return 0
    case "$1" in 3.[0-8]) return 0 ;; esac
    echo " pyspark>=3.5 spacy>=3.7"
}

# True when every word of $1 is among the words of $2.
sk_words_within() {
    local word
    for word in $1; do
        case " $2 " in *" $word "*) ;; *) return 1 ;; esac
    done
}

# Makes .venv/pyXY with the test packages for WHAT and prints its python.
# The venv is kept between runs and shared by the scripts; its stamp lists
# what was installed, so a script that needs less than is there installs
# nothing, and one that needs more adds only that.
sk_ensure_test_venv() { sk_locked "$3" sk_ensure_test_venv_unlocked "$@"; }
sk_ensure_test_venv_unlocked() {
    local py="$1" ver="$2" tag="$3" what="${4:-all}"
    local venv="$SK_ROOT/.venv/$tag" log="$SK_LOGS/$tag-pip.log"
    local reqs have stamp
    reqs="$(sk_test_requirements "$ver" "$what")"
    stamp="$venv/.skorvel-test-requirements"
    # A venv whose interpreter is gone or of another version is rebuilt.
    if [ -d "$venv" ] && ! [ "$("$venv/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)" = "$ver" ]; then
        sk_say "$ver: rebuilding broken venv ${venv#"$SK_ROOT"/}"
        rm -rf "$venv"
    fi
    have="$(cat "$stamp" 2>/dev/null)"
    if [ -n "$have" ] && sk_words_within "$reqs" "$have" &&
        "$venv/bin/python" -c 'import pytest, hypothesis' >/dev/null 2>&1; then
        echo "$venv/bin/python"
        return 0
    fi
    # What is there stays: another script may need it.
    local want="$reqs" word
    for word in $have; do
        case " $want " in *" $word "*) ;; *) want+=" $word" ;; esac
    done
    sk_say "$ver: preparing ${venv#"$SK_ROOT"/} ($want; log: ${log#"$SK_ROOT"/})"
    sk_pip_into "$venv" "$py" "$log" "$want" || return 1
    echo "$want" >"$stamp"
    echo "$venv/bin/python"
}

# Prints the usage of the calling script: its header comment from the second
# line through the block of indented command lines.
sk_usage() {
    awk 'NR == 1 { next } !/^#/ { exit }
         { sub(/^# ?/, ""); if (/^  /) seen = 1; else if (seen) exit; print }' "$0"
}

# Unpacks Debian's source package NAME at VERSION into .venv/NAME-source
# (once; later runs reuse it) and prints the folder. apt fetches it from a
# deb-src entry of its own, for the suites the machine's sources name, with
# private lists: the machine's apt set-up is not touched. The .dsc is then
# checked as apt checks it (sk_verify_debian_dsc), and dpkg-source checks the
# tarballs against the .dsc.
sk_debian_source() {
    local name="$1" version="$2" base="$SK_ROOT/.venv/$1-source"
    local dir="$base/$version" log="$SK_LOGS/$1-source.log" uris suites
    if [ -f "$dir/src/debian/changelog" ]; then
        echo "$dir/src"
        return 0
    fi
    sk_say "fetching Debian's source of $name $version (log: ${log#"$SK_ROOT"/})"
    rm -rf "$dir"
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/get"
    # The machine's own Debian archive and suites, as deb-src.
    uris="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | sed -n '1p')"
    suites="$(sed -n 's/^Suites: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | sed -n '1p')"
    [ -n "$uris" ] || uris="http://deb.debian.org/debian"
    [ -n "$suites" ] || suites="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
        "$uris" "$suites" >"$dir/sources.sources"
    local opts=(-o Dir::Etc::SourceList=- -o Dir::Etc::SourceParts="$dir/parts"
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir/cache")
    mkdir -p "$dir/parts"
    mv "$dir/sources.sources" "$dir/parts/"
    if ! {
        sk_apt_get "$log" "${opts[@]}" update -q &&
        (cd "$dir/get" && sk_apt_get "$log" "${opts[@]}" source --download-only "$name=$version") &&
        sk_verify_debian_dsc "$dir" "$dir/get/${name}_${version#*:}.dsc" "$name" "$version" >>"$log" 2>&1 &&
        dpkg-source -x "$dir/get/${name}_${version#*:}.dsc" "$dir/src" >>"$log" 2>&1 </dev/null
    }; then
        sk_show_log "$log"
        rm -rf "$dir"
        return 1
    fi
    echo "$dir/src"
}

# Checks the .dsc DSC of NAME VERSION, fetched with the lists in DIR/lists, the
# way apt does: a suite's InRelease must carry the archive's signature
# (gpgv, Debian's archive keyring), name the sha256 of the Sources index
# fetched with it, and that index the sha256 of the .dsc.
sk_verify_debian_dsc() {
    local dir="$1" dsc="$2" name="$3" version="$4" inrel release sources path sum want
    want="$(sha256sum "$dsc" | sed 's/ .*//')"
    for inrel in "$dir/lists/"*_InRelease; do
        [ -f "$inrel" ] || continue
        release="$(gpgv --keyring /usr/share/keyrings/debian-archive-keyring.gpg --output - "$inrel")" ||
            { echo "$inrel: no valid signature of the Debian archive"; return 1; }
        for sources in "${inrel%_InRelease}"_*_source_Sources*; do
            [ -f "$sources" ] || continue
            path="${sources#"${inrel%_InRelease}"_}"
            case "$path" in *.lz4|*.gz|*.xz|*.zst|*.bz2) path="${path%.*}" ;; esac  # as apt keeps it
            path="${path//_//}"
            sum="$(/usr/lib/apt/apt-helper cat-file "$sources" | sha256sum | sed 's/ .*//')"
            grep -E "^ $sum +[0-9]+ $path\$" <<<"$release" >/dev/null ||
                { echo "$sources: its sha256 is not the one the signed Release names"; return 1; }
            if /usr/lib/apt/apt-helper cat-file "$sources" |
                awk -v RS= -v name="$name" -v version="$version" -v sum="$want" '
                    index($0, "Package: " name "\n") == 1 && index($0, "\nVersion: " version "\n") &&
                    index($0, "\n " sum " ") { found = 1 }
                    END { exit !found }'; then
                echo "verified: $(basename "$dsc") (sha256 $want) in $path, signed by the Debian archive"
                return 0
            fi
        done
    done
    echo "$(basename "$dsc"): no signed Sources index names its sha256 $want"
    return 1
}

# clang and its libFuzzer runtime, for scripts/fuzz.sh.
sk_ensure_fuzz_packages() {
    local missing=()
    command -v clang++ >/dev/null 2>&1 || missing+=(clang)
    sk_deb_installed libclang-rt-14-dev || missing+=(libclang-rt-14-dev)
    [ "${#missing[@]}" -eq 0 ] && return 0
    sk_apt_install fuzz "${missing[@]}"
}
